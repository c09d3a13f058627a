#pragma once

#include "transcription/ChatMessage.h"

#include <QWidget>

class QFrame;
class QGraphicsOpacityEffect;
class QLabel;

namespace quorvel {

// One message of the live transcript: a transcribed sentence in black, or a translation in blue
// under a divider, faded until its text arrives.
class ChatBubbleView : public QWidget {
    Q_OBJECT

public:
    explicit ChatBubbleView(ChatMessagePtr message, QWidget* parent = nullptr);

    QString shownText() const;
    // 0.5 while a translation is still empty, otherwise 1.
    qreal textOpacity() const;
    // The translation failed and its reason is shown, greyed.
    bool showsFailure() const;

private:
    void refresh();

    ChatMessagePtr m_message;
    QFrame* m_divider = nullptr;
    QLabel* m_text;
    QGraphicsOpacityEffect* m_opacity = nullptr;
};

} // namespace quorvel
