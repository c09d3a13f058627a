#include "transcription/ui/ChatBubbleView.h"

#include "base/TextHelpers.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QVBoxLayout>

namespace quorvel {

ChatBubbleView::ChatBubbleView(ChatMessagePtr message, QWidget* parent)
    : QWidget(parent)
    , m_message(std::move(message))
    , m_text(new QLabel(this)) {
    auto* layout = new QVBoxLayout(this);
    // A translation sits under its sentence, set in a little so it never reads as speech.
    layout->setContentsMargins(m_message->isFromUser() ? 0 : 14, 0, 0, 0);
    layout->setSpacing(0);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_text->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    m_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    if (!m_message->isFromUser()) {
        m_opacity = new QGraphicsOpacityEffect(m_text);
        m_text->setGraphicsEffect(m_opacity);
    }
    layout->addWidget(m_text);
    connect(m_message.data(), &ChatMessage::textChanged, this, &ChatBubbleView::refresh);
    refresh();
}

void ChatBubbleView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange)
        refresh();
}

QString ChatBubbleView::shownText() const {
    return m_text->text();
}

qreal ChatBubbleView::textOpacity() const {
    return m_opacity ? m_opacity->opacity() : 1.0;
}

bool ChatBubbleView::showsFailure() const {
    return !m_message->isFromUser() && m_message->text().isEmpty() && !m_message->failureReason().isEmpty();
}

void ChatBubbleView::refresh() {
    const bool failed = showsFailure();
    QString shown = failed ? m_message->failureReason() : m_message->text().trimmed();
    // Names can only be given in the note, after Stop: here every speaker is numbered.
    if (m_message->isFromUser() && m_message->speaker() >= 0 && !shown.isEmpty())
        shown = localizedText(QStringLiteral("Speaker %1")).arg(m_message->speaker() + 1) +
                QStringLiteral(": ") + shown;
    m_text->setText(shown);
    // Colours of the palette, so light and dark schemes both read: the sentence in the text
    // colour, its translation in the link colour, a translation that never came in the placeholder
    // colour.
    const QPalette own = palette();
    const QColor colour = m_message->isFromUser() ? own.color(QPalette::WindowText)
                          : failed                ? own.color(QPalette::PlaceholderText)
                                                  : own.color(QPalette::Link);
    QPalette pal = m_text->palette();
    pal.setColor(QPalette::WindowText, colour);
    pal.setColor(QPalette::Text, colour);
    m_text->setPalette(pal);
    if (m_opacity)
        m_opacity->setOpacity(m_message->text().isEmpty() && !failed ? 0.5 : 1.0);
}

} // namespace quorvel
