/*
 * A search pane: a field over a stacked widget that shows the given note list while the NoteSearch
 * is inactive and a results page, with a status label and a list, while it is active. The field
 * and the search's query are kept equal in both directions, with m_syncing preventing feedback.
 * Making a result current opens its note through NoteSearch::openResult. After each model reset,
 * the note selected in the store is made current again without being reopened.
 */
#include "search/ui/NoteSearchView.h"

#include "base/TextHelpers.h"
#include "base/ui/Appearance.h"
#include "notes/NoteStore.h"
#include "search/SearchResultsModel.h"
#include "search/ui/SearchHighlight.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QStackedWidget>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cmath>

namespace quorvel {

namespace {

constexpr int kMargin = 8;
constexpr int kPassageLines = 2;

// Draws text from top-left within width, at most maxLines lines, matched words marked; returns
// the height used.
qreal drawText(QPainter* painter, const HighlightedText& text, const QFont& font, const QColor& color,
               const QRectF& box, int maxLines, Qt::LayoutDirection direction) {
    // Lines are created only up to maxLines, so longer text is cut there. The returned height is
    // the sum of the created lines, and callers use it to place what comes next.
    QTextLayout layout(text.text, font);
    layout.setTextOption(searchResultTextOption(text.text, direction, maxLines > 1));
    layout.setFormats(highlightFormats(text.highlights));
    qreal y = 0;
    layout.beginLayout();
    for (int n = 0; n < maxLines; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(box.width());
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    painter->save();
    painter->setPen(color);
    // Drawing is clipped to the box plus one pixel at the bottom, so text cannot spill into the
    // next part of the row.
    painter->setClipRect(box.adjusted(0, 0, 0, 1));
    layout.draw(painter, box.topLeft());
    painter->restore();
    return y;
}

} // namespace

// The text's direction comes from its own content, while its alignment follows the interface.
// AlignAbsolute makes right mean the right edge whatever the text direction, so a left-to-right
// title in a right-to-left interface still sits on the right. Wrapping happens at word boundaries,
// or anywhere when a word is wider than the line.
QTextOption searchResultTextOption(const QString& text, Qt::LayoutDirection interface, bool wrap) {
    QTextOption option;
    option.setTextDirection(text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    option.setAlignment(Qt::AlignAbsolute | (interface == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft));
    option.setWrapMode(wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    return option;
}

namespace {

// One result: the title, two lines of the passage around the first match, the date.
class SearchResultDelegate : public QStyledItemDelegate {
public:
    SearchResultDelegate(std::function<QLocale()> locale, QObject* parent)
        : QStyledItemDelegate(parent)
        , m_locale(std::move(locale)) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const auto* model = qobject_cast<const SearchResultsModel*>(index.model());
        // Only rows of a SearchResultsModel are drawn; a row from any other model stays blank.
        if (!model)
            return;
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        // The style paints only the row's background and selection; the text is drawn separately
        // by drawText.
        background.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

        const bool selected = option.state & QStyle::State_Selected;
        const QPalette& palette = option.palette;
        const QColor primary = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        QColor secondary = primary;
        // The passage and the date use the title's colour, which follows selection, at 65%
        // opacity.
        secondary.setAlphaF(0.65f);
        const Qt::LayoutDirection direction = option.direction;
        QRectF box = QRectF(option.rect).adjusted(kMargin, kMargin / 2.0, -kMargin, -kMargin / 2.0);
        const int row = index.row();
        const qreal titleHeight =
            drawText(painter, model->title(row), headlineFont(), primary, box, 1, direction);
        // The next block starts below the height the title actually used, plus 2 pixels.
        box.setTop(box.top() + titleHeight + 2);
        const HighlightedText passage = model->passage(row);
        if (!passage.text.isEmpty()) {
            drawText(painter, passage, captionFont(2), secondary, box, kPassageLines, direction);
            // The passage block advances by two full lines even when it used only one, so dates
            // line up across rows. With no passage, the date moves up.
            box.setTop(box.top() + kPassageLines * QFontMetricsF(captionFont(2)).lineSpacing() + 2);
        }
        // A row without a session gets no date.
        if (const SessionPtr session = model->session(row)) {
            const QString date =
                m_locale().toString(session->updatedAt().toLocalTime(), QLocale::ShortFormat);
            drawText(painter, {date, {}}, captionFont(3), secondary, box, 1, direction);
        }
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        // The height does not depend on the row, as setUniformItemSizes requires. It is one title
        // line, kPassageLines passage lines and one date line, plus kMargin for paint's two
        // half-margins and 6 for its two 2-pixel gaps, with 2 to spare.
        const qreal height = QFontMetricsF(headlineFont()).lineSpacing() +
                             kPassageLines * QFontMetricsF(captionFont(2)).lineSpacing() +
                             QFontMetricsF(captionFont(3)).lineSpacing() + kMargin + 6;
        return QSize(option.rect.width(), int(std::ceil(height)));
    }

private:
    std::function<QLocale()> m_locale;
};

} // namespace

NoteSearchView::NoteSearchView(NoteSearch& search, QWidget* noteList, std::function<QLocale()> locale,
                               QWidget* parent)
    : QWidget(parent)
    , m_search(search)
    , m_field(new QLineEdit(this))
    , m_pages(new QStackedWidget(this))
    , m_noteList(noteList)
    , m_resultsPage(new QWidget)
    , m_status(new QLabel)
    , m_results(new QListView)
    , m_model(new SearchResultsModel(search, this)) {
    setObjectName(QStringLiteral("noteSearch"));
    m_field->setObjectName(QStringLiteral("searchField"));
    m_field->setClearButtonEnabled(true);
    m_field->installEventFilter(this);
    m_status->setObjectName(QStringLiteral("searchStatus"));
    m_status->setWordWrap(true);
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setTextFormat(Qt::PlainText);
    m_results->setObjectName(QStringLiteral("searchResults"));
    m_results->setModel(m_model);
    m_results->setItemDelegate(new SearchResultDelegate(std::move(locale), m_results));
    m_results->setSelectionMode(QAbstractItemView::SingleSelection);
    m_results->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_results->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_results->setFrameShape(QFrame::NoFrame);
    m_results->setUniformItemSizes(true);
    m_results->installEventFilter(this);

    auto* fieldRow = new QWidget(this);
    auto* fieldLayout = new QVBoxLayout(fieldRow);
    fieldLayout->setContentsMargins(kMargin, kMargin, kMargin, kMargin / 2);
    fieldLayout->addWidget(m_field);

    auto* resultsLayout = new QVBoxLayout(m_resultsPage);
    resultsLayout->setContentsMargins(0, 0, 0, 0);
    resultsLayout->setSpacing(0);
    resultsLayout->addWidget(m_status);
    resultsLayout->addWidget(m_results, 1);
    // Adding the note list to the stack reparents it. Page 0 is the list and page 1 the results.
    m_pages->addWidget(m_noteList);
    m_pages->addWidget(m_resultsPage);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(fieldRow);
    layout->addWidget(m_pages, 1);

    connect(m_field, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Text written into the field while syncing from the search is not sent back to it.
        if (!m_syncing)
            m_search.setQuery(text);
    });
    connect(&m_search, &NoteSearch::queryChanged, this, [this] {
        // The field is written only when its text differs, so an equal text keeps its cursor and
        // selection. m_syncing stops that write from calling setQuery again.
        if (m_field->text() != m_search.query()) {
            m_syncing = true;
            m_field->setText(m_search.query());
            m_syncing = false;
        }
    });
    connect(&m_search, &NoteSearch::activeChanged, this, &NoteSearchView::syncPage);
    connect(&m_search, &NoteSearch::statusChanged, this, &NoteSearchView::syncStatus);
    connect(m_model, &QAbstractItemModel::modelReset, this, &NoteSearchView::syncSelection);
    connect(m_results, &QListView::activated, this,
            [this](const QModelIndex& index) { openRow(index.row()); });
    // A click or the arrow keys make a result current, and its note opens, as in the note list.
    connect(m_results->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                // While syncSelection runs, the current row changes without opening a note.
                if (!m_syncing && current.isValid())
                    openRow(current.row());
            });
    // Sets the initial page, status and texts to match the search's state at construction.
    syncPage();
    syncStatus();
    refresh();
}

bool NoteSearchView::showsResults() const {
    return m_pages->currentWidget() == m_resultsPage;
}

void NoteSearchView::focusField() {
    m_field->setFocus(Qt::ShortcutFocusReason);
    m_field->selectAll();
}

void NoteSearchView::refresh() {
    m_field->setPlaceholderText(localizedText(QStringLiteral("Search notes")));
    syncStatus();
    m_results->viewport()->update();
}

void NoteSearchView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        refresh();
    QWidget::changeEvent(event);
}

bool NoteSearchView::eventFilter(QObject* watched, QEvent* event) {
    // Only key presses are handled here; the filter is installed on the field and on the results
    // list.
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    // Escape in either the field or the list clears an active search.
    if (key->key() == Qt::Key_Escape && m_search.isActive()) {
        m_search.clear();
        // Back where the list is; the selected note stays open.
        m_noteList->setFocus(Qt::OtherFocusReason);
        return true;
    }
    // Down, Return or Enter in the field moves focus to the results when there are some. With no
    // current row, making the first row current opens it through currentChanged. With a row
    // already current, setting it again would send no signal, so that row is opened directly.
    if (watched == m_field && m_search.isActive() && m_model->rowCount() > 0 &&
        (key->key() == Qt::Key_Down || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
        m_results->setFocus(Qt::OtherFocusReason);
        if (!m_results->currentIndex().isValid())
            m_results->setCurrentIndex(m_model->index(0, 0));
        else
            openRow(m_results->currentIndex().row());
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void NoteSearchView::syncPage() {
    m_pages->setCurrentWidget(m_search.isActive() ? m_resultsPage : m_noteList);
}

// Statuses not listed here leave the text empty, which hides the label. The colour and margins are
// applied again on every call.
void NoteSearchView::syncStatus() {
    QString text;
    switch (m_search.status()) {
    case NoteSearch::Status::nothingFound:
        text = localizedText(QStringLiteral("No notes found"));
        break;
    case NoteSearch::Status::indexing:
        text = localizedText(QStringLiteral("Indexing notes…"));
        break;
    case NoteSearch::Status::unavailable:
        text = localizedText(QStringLiteral("Search is not available right now"));
        break;
    default:
        break;
    }
    m_status->setText(text);
    m_status->setVisible(!text.isEmpty());
    QPalette palette = m_status->palette();
    palette.setColor(QPalette::WindowText, secondaryTextColor(this->palette()));
    m_status->setPalette(palette);
    m_status->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
}

void NoteSearchView::syncSelection() {
    // The open note stays marked among the new results, without opening anything.
    m_syncing = true;
    // rowOf gives a negative row when the open note is not among the results; the selection is
    // then cleared.
    const int row = m_model->rowOf(m_search.store().selectedSession());
    if (row >= 0)
        m_results->setCurrentIndex(m_model->index(row, 0));
    else
        m_results->clearSelection();
    m_syncing = false;
}

void NoteSearchView::openRow(int row) {
    // A row without a session opens nothing.
    const SessionPtr session = m_model->session(row);
    if (!session)
        return;
    m_search.openResult(session);
}

} // namespace quorvel
