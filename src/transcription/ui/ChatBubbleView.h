#pragma once

#include "transcription/ChatMessage.h"

#include <QWidget>

class QGraphicsOpacityEffect;
class QLabel;

namespace quorvel {

// One message of the live transcript: a transcribed sentence in the text colour, or a translation
// in the link colour, indented under its sentence and faded until its text arrives.
class ChatBubbleView : public QWidget {
    Q_OBJECT

public:
    explicit ChatBubbleView(ChatMessagePtr message, QWidget* parent = nullptr);

    QString shownText() const;
    // 0.5 while a translation is still empty, otherwise 1.
    qreal textOpacity() const;
    // The translation failed and its reason is shown, greyed.
    bool showsFailure() const;
    bool isTranslation() const { return !m_message->isFromUser(); }

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    ChatMessagePtr m_message;
    QLabel* m_text;
    QGraphicsOpacityEffect* m_opacity = nullptr;
};

} // namespace quorvel
