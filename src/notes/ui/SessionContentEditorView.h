#pragma once

#include "notes/Session.h"

#include <QWidget>

class QLineEdit;
class QPlainTextEdit;

namespace quorvel {

class NoteStore;
class NoteWorkspace;

// The note editor of the detail area: a title field and the body. Every change is written to the
// note and saved at once, so title and body are there again at the next start.
class SessionContentEditorView : public QWidget {
    Q_OBJECT

public:
    SessionContentEditorView(NoteStore& store, NoteWorkspace& workspace, QWidget* parent = nullptr);

    SessionPtr session() const { return m_session; }
    void refresh();

private:
    void load(const SessionPtr& session);
    void showTitle();

    NoteStore& m_store;
    NoteWorkspace& m_workspace;
    SessionPtr m_session;
    bool m_loading = false;
    QLineEdit* m_title;
    QPlainTextEdit* m_body;
};

} // namespace quorvel
