/*
 * Shows a two-line caption for live translation: one line with what the TranslationManager is
 * doing and how many sentences wait, one with the last failure. refresh rebuilds both labels from
 * the manager's state. It runs on each of the manager's three change signals, on a language change
 * and when setActive flips the flag. The view shows itself only while it is active and at least
 * one line has text.
 */
#include "transcription/ui/TranslationStatusView.h"

#include "base/TextHelpers.h"
#include "base/ui/Appearance.h"
#include "translation/TranslationManager.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace quorvel {

TranslationStatusView::TranslationStatusView(TranslationManager& manager, QWidget* parent)
    : QWidget(parent)
    , m_manager(manager)
    , m_progress(new QLabel(this))
    , m_error(new QLabel(this)) {
    setObjectName(QStringLiteral("translationStatus"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 2, 8, 2);
    layout->setSpacing(0);
    for (QLabel* label : {m_progress, m_error}) {
        // A backend's words may hold markup; they are shown as they stand.
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setFont(captionFont());
        // Room above the first line: at the caption size the dots of "Ü" reach past the ascent.
        label->setContentsMargins(0, 2, 0, 0);
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, secondaryTextColor(pal));
        label->setPalette(pal);
        layout->addWidget(label);
    }
    connect(&m_manager, &TranslationManager::queueStatusChanged, this, &TranslationStatusView::refresh);
    connect(&m_manager, &TranslationManager::isProcessingChanged, this, &TranslationStatusView::refresh);
    connect(&m_manager, &TranslationManager::lastErrorChanged, this, &TranslationStatusView::refresh);
    refresh();
}

void TranslationStatusView::setActive(bool active) {
    // A repeated call with the same value changes nothing.
    if (m_active == active)
        return;
    m_active = active;
    refresh();
}

QString TranslationStatusView::progressText() const {
    return m_progress->text();
}

QString TranslationStatusView::errorText() const {
    return m_error->text();
}

void TranslationStatusView::refresh() {
    QStringList progress;
    // Both parts may appear together, e.g. "Translating... · Waiting for translation: 3".
    if (m_manager.isProcessing())
        progress.append(localizedText(QStringLiteral("Translating...")));
    const int waiting = m_manager.queueStatus().queueSize;
    if (waiting > 0)
        progress.append(localizedText(QStringLiteral("Waiting for translation: %1")).arg(waiting));
    m_progress->setText(progress.join(QStringLiteral(" · ")));

    const std::optional<TranslationFailure>& failure = m_manager.lastError();
    m_error->setText(
        failure && !failure->isCancellation()
            ? localizedText(QStringLiteral("Last translation failed: %1")).arg(failure->userText())
            : QString());

    // An empty line is hidden, so it takes no height in the layout.
    m_progress->setVisible(!m_progress->text().isEmpty());
    m_error->setVisible(!m_error->text().isEmpty());
    // isVisibleTo judges the labels relative to this view, so the answer does not depend on
    // whether the view itself is hidden right now.
    setVisible(m_active && (m_progress->isVisibleTo(this) || m_error->isVisibleTo(this)));
}

void TranslationStatusView::changeEvent(QEvent* event) {
    // The texts are localized when they are built, so a language switch has to rebuild them.
    if (event->type() == QEvent::LanguageChange)
        refresh();
    QWidget::changeEvent(event);
}

} // namespace quorvel
