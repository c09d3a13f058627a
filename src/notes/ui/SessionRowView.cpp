#include "notes/ui/SessionRowView.h"

#include "base/TextHelpers.h"
#include "base/ui/Appearance.h"
#include "notes/NoteWorkspace.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvel {

namespace {

// The first two lines of text as laid out at width, the second one elided when more follows.
QString twoLineElided(const QString& text, const QFont& font, int width) {
    if (width <= 0)
        return text;
    const QString flat = QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(flat, font);
    // A word longer than the row (an address, a long file name) breaks instead of running past it.
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    if (!first.isValid()) {
        layout.endLayout();
        return flat;
    }
    first.setLineWidth(width);
    const int firstEnd = first.textStart() + first.textLength();
    layout.endLayout();
    if (firstEnd >= flat.size())
        return flat;
    const QFontMetrics metrics(font);
    const QString rest = metrics.elidedText(flat.mid(firstEnd), Qt::ElideRight, width);
    return flat.left(firstEnd).trimmed() + QLatin1Char('\n') + rest;
}

// A text reads in its own direction whatever the interface's (so a Latin title in an Arabic list
// keeps its ellipsis at its own end) and sits on the interface's side.
void placeText(QLabel* label, const QString& text, Qt::LayoutDirection interface) {
    label->setLayoutDirection(text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    const Qt::Alignment side = interface == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
    label->setAlignment(side | Qt::AlignAbsolute | Qt::AlignVCenter);
}

} // namespace

SessionRowView::SessionRowView(SessionPtr session, std::function<QLocale()> locale, QWidget* parent)
    : QWidget(parent)
    , m_session(std::move(session))
    , m_locale(std::move(locale))
    , m_titleLabel(new QLabel(this))
    , m_previewLabel(new QLabel(this))
    , m_dateLabel(new QLabel(this)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(2);
    m_titleLabel->setObjectName(QStringLiteral("sessionRowTitle"));
    m_previewLabel->setObjectName(QStringLiteral("sessionRowPreview"));
    m_dateLabel->setObjectName(QStringLiteral("sessionRowDate"));
    m_titleLabel->setFont(headlineFont());
    m_previewLabel->setFont(captionFont(2));
    m_dateLabel->setFont(captionFont(3));
    m_titleLabel->setTextFormat(Qt::PlainText);
    m_previewLabel->setTextFormat(Qt::PlainText);
    m_dateLabel->setTextFormat(Qt::PlainText);
    for (QLabel* label : {m_titleLabel, m_previewLabel, m_dateLabel}) {
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        layout->addWidget(label);
        // The row's layout may size a label after the row's own resize: its text is elided again
        // at the width it really gets, or it runs past the edge.
        label->installEventFilter(this);
    }
    connect(m_session.data(), &Session::changed, this, &SessionRowView::scheduleRefresh);
    refresh();
}

QString SessionRowView::titleText() const {
    return m_title;
}

QString SessionRowView::previewText() const {
    return m_preview;
}

QString SessionRowView::dateText() const {
    return m_dateLabel->text();
}

void SessionRowView::refresh() {
    m_title = m_session->title().isEmpty() ? localizedText(QStringLiteral("Untitled")) : m_session->title();
    m_preview = sessionPreviewText(*m_session).value_or(QString());
    // The list is in the order the notes were created: the row shows that date, so the order reads.
    m_dateLabel->setText(formatSessionTimestamp(m_session->createdAt(), m_locale ? m_locale() : QLocale()));
    m_previewLabel->setVisible(!m_preview.isEmpty());
    elide();
    applyColors();
}

void SessionRowView::scheduleRefresh() {
    if (std::exchange(m_refreshScheduled, true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_refreshScheduled = false;
            refresh();
        },
        Qt::QueuedConnection);
}

void SessionRowView::setSelected(bool selected) {
    if (m_selected == selected)
        return;
    m_selected = selected;
    applyColors();
}

void SessionRowView::applyColors() {
    const QPalette& pal = palette();
    const QColor primary =
        m_selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::WindowText);
    QColor secondary = m_selected ? pal.color(QPalette::HighlightedText) : secondaryTextColor(pal);
    if (m_selected)
        secondary.setAlphaF(0.8f);
    const auto paint = [](QLabel* label, const QColor& color) {
        QPalette p = label->palette();
        // Inside the list the labels draw with the Text role (they sit on the Base background).
        p.setColor(QPalette::WindowText, color);
        p.setColor(QPalette::Text, color);
        label->setPalette(p);
    };
    paint(m_titleLabel, primary);
    paint(m_previewLabel, secondary);
    paint(m_dateLabel, secondary);
}

void SessionRowView::elide() {
    // The layout gives the labels their new width only after this row's own resize event: elided
    // at their old width, a narrower row would run them past its edge. The width they are about
    // to get is the row's less the layout's margins.
    const QMargins margins = layout()->contentsMargins();
    const int width = std::max(0, this->width() - margins.left() - margins.right());
    m_titleLabel->setText(QFontMetrics(m_titleLabel->font()).elidedText(m_title, Qt::ElideRight, width));
    const QString preview = twoLineElided(m_preview, m_previewLabel->font(), width);
    m_previewLabel->setText(preview);
    placeText(m_titleLabel, m_title, layoutDirection());
    placeText(m_previewLabel, m_preview, layoutDirection());
    placeText(m_dateLabel, m_dateLabel->text(), layoutDirection());
    const int lines = preview.isEmpty() ? 0 : int(preview.count(QLatin1Char('\n'))) + 1;
    if (lines != m_previewLines) {
        m_previewLines = lines;
        updateGeometry();
        emit heightChanged();
    }
}

void SessionRowView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    elide();
}

void SessionRowView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyColors();
    if (event->type() == QEvent::LayoutDirectionChange)
        elide();
}

bool SessionRowView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && (watched == m_titleLabel || watched == m_previewLabel))
        elide();
    return QWidget::eventFilter(watched, event);
}

} // namespace quorvel
