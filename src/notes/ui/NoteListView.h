#pragma once

#include "notes/Session.h"

#include <QListWidget>
#include <QLocale>

#include <functional>

class QPropertyAnimation;

namespace quorvel {

class NoteStore;
class SessionRowView;

// The sidebar's note list: one SessionRowView per note in stored order, single selection bound
// to the store's selected note.
class NoteListView : public QListWidget {
    Q_OBJECT

public:
    NoteListView(NoteStore& store, std::function<QLocale()> locale, QWidget* parent = nullptr);

    SessionRowView* rowView(int row) const;
    // Redraws every row (interface language changed).
    void refreshRows();

private:
    void rebuild();
    void insertRow(int index);
    void syncSelectionFromStore();
    void scrollRowToTop(const SessionPtr& session);
    void onSelectionChanged();

    NoteStore& m_store;
    std::function<QLocale()> m_locale;
    bool m_syncing = false;
    QPropertyAnimation* m_scrollAnimation;
};

} // namespace quorvel
