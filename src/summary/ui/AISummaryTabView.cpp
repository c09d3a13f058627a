/*
 * Shows one of three pages in a stacked widget: the generating view, the note's stored summary, or
 * the notice with a generate button. showPage chooses the page from the generator's running state
 * and the stored summary text. It runs again on every generator stateChanged and on each
 * setSummaryContent, so the page follows both. The notice's button signal is wired straight to the
 * generator's generateAISummary. The refresh methods only reset the localized texts.
 */
#include "summary/ui/AISummaryTabView.h"

#include "base/TextHelpers.h"
#include "base/ui/Appearance.h"
#include "summary/AISummaryGenerator.h"
#include "base/ui/CircularProgressView.h"
#include "summary/ui/MarkdownView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace quorvel {

namespace {

// Only WindowText changes, on a copy of the label's current palette. The secondary colour is
// therefore derived from the palette as it stands at the time of the call.
void useSecondaryColour(QLabel* label) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, secondaryTextColor(palette));
    label->setPalette(palette);
}

} // namespace

AISummaryGeneratingView::AISummaryGeneratingView(QWidget* parent)
    : QWidget(parent)
    // A regular indicator scaled to 0.8.
    , m_progress(new CircularProgressView(16))
    , m_label(new QLabel)
    , m_content(new MarkdownView) {
    setObjectName(QStringLiteral("aiSummaryGeneratingView"));
    m_label->setObjectName(QStringLiteral("aiSummaryGeneratingLabel"));
    m_content->setObjectName(QStringLiteral("aiSummaryGeneratingContent"));
    useSecondaryColour(m_label);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 0);
    layout->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    row->addWidget(m_progress);
    row->addWidget(m_label, 1);
    layout->addLayout(row);
    auto* textArea = new QWidget;
    // The text area is filled with the Base role, so streamed text sits on the text-field
    // background while the indicator row keeps the window background.
    textArea->setAutoFillBackground(true);
    textArea->setBackgroundRole(QPalette::Base);
    auto* textLayout = new QVBoxLayout(textArea);
    textLayout->setContentsMargins(5, 5, 5, 0);
    textLayout->addWidget(m_content);
    layout->addWidget(textArea, 1);
    // Sets the label's first text; refresh does the same later whenever the texts are localized
    // again.
    refresh();
}

void AISummaryGeneratingView::setContent(const QString& markdown) {
    // MarkdownView skips rendering when the source is unchanged, so repeated calls with the same
    // partial text cost little.
    m_content->setMarkdown(markdown);
}

void AISummaryGeneratingView::refresh() {
    m_label->setText(localizedText(QStringLiteral("Generating AI Summary...")));
}

NoAISummaryView::NoAISummaryView(QWidget* parent)
    : QWidget(parent)
    , m_label(new QLabel)
    , m_generate(new QPushButton) {
    setObjectName(QStringLiteral("noAISummaryView"));
    m_label->setObjectName(QStringLiteral("noAISummaryLabel"));
    m_generate->setObjectName(QStringLiteral("generateSummaryButton"));
    m_label->setFont(headlineFont());
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setWordWrap(true);
    useSecondaryColour(m_label);
    // The prominent style: filled with the accent colour.
    m_generate->setStyleSheet(
        QStringLiteral("QPushButton { padding: 6px 14px; border: none; border-radius: 6px;"
                       " background: palette(highlight); color: palette(highlighted-text); }"
                       "QPushButton:pressed { background: palette(dark); }"));
    m_generate->setCursor(Qt::PointingHandCursor);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    layout->addWidget(m_label);
    layout->addSpacing(8);
    layout->addWidget(m_generate, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    // The click is passed on as generateRequested, without the button's checked argument.
    connect(m_generate, &QPushButton::clicked, this, &NoAISummaryView::generateRequested);
    refresh();
}

void NoAISummaryView::refresh() {
    m_label->setText(localizedText(QStringLiteral("No AI Summary Available")));
    m_generate->setText(localizedText(QStringLiteral("Generate Summary")));
}

AISummaryTabView::AISummaryTabView(AISummaryGenerator& generator, QWidget* parent)
    : QWidget(parent)
    , m_generator(generator)
    , m_pages(new QStackedWidget(this))
    , m_generating(new AISummaryGeneratingView)
    , m_summary(new MarkdownView)
    , m_noSummary(new NoAISummaryView) {
    setObjectName(QStringLiteral("aiSummaryTabView"));
    m_summary->setObjectName(QStringLiteral("aiSummaryView"));
    // Only the stored-summary view gets this margin; the generating view's content sits inside its
    // own padded text area.
    m_summary->document()->setDocumentMargin(8);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pages);
    // The pages are created without a parent and are reparented here when the stack takes them.
    m_pages->addWidget(m_generating);
    m_pages->addWidget(m_summary);
    m_pages->addWidget(m_noSummary);
    connect(m_noSummary, &NoAISummaryView::generateRequested, &m_generator,
            &AISummaryGenerator::generateAISummary);
    // Each generator state change picks the page again and copies the generator's current partial
    // text into the generating view.
    connect(&m_generator, &AISummaryGenerator::stateChanged, this, &AISummaryTabView::showPage);
    showPage();
}

void AISummaryTabView::setSummaryContent(const QString& aiSummaryContent) {
    // An empty text selects the no-summary page, unless a generation is running.
    m_summaryContent = aiSummaryContent;
    showPage();
}

void AISummaryTabView::refresh() {
    m_generating->refresh();
    m_noSummary->refresh();
}

// Any widget other than the first two is reported as noSummary.
AISummaryTabView::Page AISummaryTabView::currentPage() const {
    if (m_pages->currentWidget() == m_generating)
        return Page::generating;
    if (m_pages->currentWidget() == m_summary)
        return Page::summary;
    return Page::noSummary;
}

void AISummaryTabView::showPage() {
    // A running generation takes precedence. A note that already has a summary shows the
    // generating page, with the new partial text, until the generation stops.
    if (m_generator.isGeneratingAISummary()) {
        m_generating->setContent(m_generator.currentAISummaryContent());
        m_pages->setCurrentWidget(m_generating);
    } else if (!m_summaryContent.isEmpty()) {
        m_summary->setMarkdown(m_summaryContent);
        m_pages->setCurrentWidget(m_summary);
    } else {
        m_pages->setCurrentWidget(m_noSummary);
    }
}

} // namespace quorvel
