#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace quorvel {

class NoteStore;

// The detail area while no note is selected: "Select a note", or, with no notes at all, the hint
// to create one and the "Create New Note" button.
class NotePlaceholderView : public QWidget {
    Q_OBJECT

public:
    explicit NotePlaceholderView(NoteStore& store, QWidget* parent = nullptr);

    void refresh();

private:
    NoteStore& m_store;
    QLabel* m_message;
    QPushButton* m_createButton;
};

} // namespace quorvel
