/*
 * Mirrors NoteStore's sessions as QListWidget rows, each carrying a SessionRowView, and keeps the
 * list's selection and the store's selected session in step in both directions. Store signals
 * rebuild the list, insert or remove rows, and push the store's selection into the list; user
 * selection changes write back to the store. m_syncing is raised around every programmatic change
 * so onSelectionChanged ignores the selection signals those changes cause, which would otherwise
 * be written back to the store. scrollRowToTop animates the scroll bar so a requested note's row
 * reaches the top.
 */
#include "notes/ui/NoteListView.h"

#include "notes/NoteStore.h"
#include "notes/ui/SessionRowView.h"

#include <QEasingCurve>
#include <QPropertyAnimation>
#include <QScopedValueRollback>
#include <QScrollBar>

namespace quorvel {

NoteListView::NoteListView(NoteStore& store, std::function<QLocale()> locale, QWidget* parent)
    : QListWidget(parent)
    , m_store(store)
    , m_locale(std::move(locale))
    , m_scrollAnimation(new QPropertyAnimation(verticalScrollBar(), "value", this)) {
    setObjectName(QStringLiteral("noteList"));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // Rows differ in height; each item's size hint follows its row widget's own size hint.
    setUniformItemSizes(false);
    setMinimumWidth(200);
    m_scrollAnimation->setDuration(300);
    m_scrollAnimation->setEasingCurve(QEasingCurve::InOutQuad);

    connect(&m_store, &NoteStore::sessionsReset, this, &NoteListView::rebuild);
    connect(&m_store, &NoteStore::sessionInserted, this, [this](int index) {
        insertRow(index);
        // Inserting shifts later rows, so the store's selection is applied again to the new row
        // numbers.
        syncSelectionFromStore();
    });
    connect(&m_store, &NoteStore::sessionRemoved, this, [this](int index) {
        // Deleting the item can change the list's selection; the guard keeps that change from
        // reaching the store.
        const QScopedValueRollback guard(m_syncing, true);
        delete takeItem(index);
    });
    connect(&m_store, &NoteStore::selectedSessionChanged, this, &NoteListView::syncSelectionFromStore);
    connect(&m_store, &NoteStore::scrollToSessionRequested, this, &NoteListView::scrollRowToTop);
    // Selection, not the current row, is what the user sees: a ctrl-click clears it.
    connect(this, &QListWidget::itemSelectionChanged, this, &NoteListView::onSelectionChanged);
    rebuild();
}

SessionRowView* NoteListView::rowView(int row) const {
    return qobject_cast<SessionRowView*>(itemWidget(item(row)));
}

void NoteListView::refreshRows() {
    for (int row = 0; row < count(); ++row) {
        if (SessionRowView* view = rowView(row))
            view->refresh();
    }
}

void NoteListView::rebuild() {
    {
        const QScopedValueRollback guard(m_syncing, true);
        // Clearing and refilling happen under one guard, so the store never sees a half-built
        // list; selection is synced once afterwards.
        clear();
        for (int i = 0; i < m_store.count(); ++i)
            insertRow(i);
    }
    syncSelectionFromStore();
}

void NoteListView::insertRow(int index) {
    const QScopedValueRollback guard(m_syncing, true);
    auto* item = new QListWidgetItem;
    insertItem(index, item);
    auto* row = new SessionRowView(m_store.sessionAt(index), m_locale);
    setItemWidget(item, row);
    item->setSizeHint(row->sizeHint());
    // The row widget outlives its item for a moment when the note is removed; look the item up.
    const QPersistentModelIndex rowIndex = indexFromItem(item);
    connect(row, &SessionRowView::heightChanged, this, [this, rowIndex, row] {
        if (QListWidgetItem* rowItem = rowIndex.isValid() ? itemFromIndex(rowIndex) : nullptr)
            rowItem->setSizeHint(row->sizeHint());
    });
}

void NoteListView::syncSelectionFromStore() {
    const QScopedValueRollback guard(m_syncing, true);
    const SessionPtr selected = m_store.selectedSession();
    // -1 when the store has no selected note or cannot find its id; the list then shows no current
    // row and no selection.
    const int row = selected ? m_store.indexOf(selected->id()) : -1;
    if (row >= 0) {
        setCurrentRow(row);
        item(row)->setSelected(true);
    } else {
        setCurrentRow(-1);
        clearSelection();
    }
    for (int i = 0; i < count(); ++i) {
        // Row widgets draw their own selected look, so each one is told separately whether it is
        // the selected row.
        if (SessionRowView* view = rowView(i))
            view->setSelected(i == row);
    }
}

void NoteListView::onSelectionChanged() {
    if (m_syncing)
        return;
    const QList<QListWidgetItem*> selected = selectedItems();
    // An empty selection, as after a ctrl-click, clears the store's selected note.
    m_store.setSelectedSession(selected.isEmpty() ? SessionPtr() : m_store.sessionAt(row(selected.first())));
    // Syncing back makes the list show whatever selection the store ended up with.
    syncSelectionFromStore();
}

void NoteListView::scrollRowToTop(const SessionPtr& session) {
    if (!session)
        return;
    const int row = m_store.indexOf(session->id());
    if (row < 0 || row >= count())
        return;
    QScrollBar* bar = verticalScrollBar();
    // The item's top is relative to the viewport, so adding the current value gives the absolute
    // offset: value 120 and top 80 give 200, then clamped to the bar's range.
    const int target =
        std::clamp(bar->value() + visualItemRect(item(row)).top(), bar->minimum(), bar->maximum());
    // Any running animation is stopped first; if the row is already at the target, the view stays
    // where it is.
    m_scrollAnimation->stop();
    if (target == bar->value())
        return;
    m_scrollAnimation->setStartValue(bar->value());
    m_scrollAnimation->setEndValue(target);
    m_scrollAnimation->start();
}

} // namespace quorvel
