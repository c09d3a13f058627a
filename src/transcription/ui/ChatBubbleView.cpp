#include "transcription/ui/ChatBubbleView.h"

#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QVBoxLayout>

namespace quorvel {

ChatBubbleView::ChatBubbleView(ChatMessagePtr message, QWidget* parent)
    : QWidget(parent)
    , m_message(std::move(message))
    , m_text(new QLabel(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    QPalette pal = m_text->palette();
    if (m_message->isFromUser()) {
        pal.setColor(QPalette::WindowText, Qt::black);
        pal.setColor(QPalette::Text, Qt::black);
    } else {
        m_divider = new QFrame(this);
        m_divider->setFrameShape(QFrame::HLine);
        m_divider->setFrameShadow(QFrame::Sunken);
        layout->addWidget(m_divider);
        pal.setColor(QPalette::WindowText, QColor(0, 122, 255));
        pal.setColor(QPalette::Text, QColor(0, 122, 255));
        m_opacity = new QGraphicsOpacityEffect(m_text);
        m_text->setGraphicsEffect(m_opacity);
    }
    m_text->setPalette(pal);
    layout->addWidget(m_text);
    connect(m_message.data(), &ChatMessage::textChanged, this, &ChatBubbleView::refresh);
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
    m_text->setText(failed ? m_message->failureReason() : m_message->text().trimmed());
    if (!m_message->isFromUser()) {
        // A translation that never came shows its reason in grey instead of the blue text.
        const QColor colour = failed ? QColor(142, 142, 147) : QColor(0, 122, 255);
        QPalette pal = m_text->palette();
        pal.setColor(QPalette::WindowText, colour);
        pal.setColor(QPalette::Text, colour);
        m_text->setPalette(pal);
    }
    if (m_opacity)
        m_opacity->setOpacity(m_message->text().isEmpty() && !failed ? 0.5 : 1.0);
}

} // namespace quorvel
