#include "notes/ui/SessionContentEditorView.h"

#include "base/TextHelpers.h"
#include "notes/NoteStore.h"
#include "notes/NoteWorkspace.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScopedValueRollback>
#include <QVBoxLayout>

namespace quorvel {

SessionContentEditorView::SessionContentEditorView(NoteStore& store, NoteWorkspace& workspace,
                                                   QWidget* parent)
    : QWidget(parent)
    , m_store(store)
    , m_workspace(workspace)
    , m_title(new QLineEdit(this))
    , m_body(new QPlainTextEdit(this)) {
    setObjectName(QStringLiteral("sessionEditor"));
    m_title->setObjectName(QStringLiteral("noteTitleField"));
    m_body->setObjectName(QStringLiteral("noteBodyEditor"));
    QFont titleFont = m_title->font();
    titleFont.setPixelSize(22);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_title->setFrame(false);
    m_body->setMinimumHeight(200);
    m_body->setFrameShape(QFrame::NoFrame);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);
    layout->addWidget(m_title);
    layout->addWidget(m_body, 1);

    connect(m_title, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (!m_loading)
            m_workspace.editTitle(m_session, text);
    });
    connect(m_body, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_loading)
            m_workspace.editBody(m_session, m_body->toPlainText());
    });
    connect(&m_store, &NoteStore::selectedSessionChanged, this, &SessionContentEditorView::load);
    load(m_store.selectedSession());
    refresh();
}

void SessionContentEditorView::refresh() {
    m_title->setPlaceholderText(localizedText(QStringLiteral("Untitled")));
    m_body->setPlaceholderText(localizedText(QStringLiteral("Start taking notes...")));
}

void SessionContentEditorView::load(const SessionPtr& session) {
    if (session == m_session)
        return;
    if (m_session)
        disconnect(m_session.data(), nullptr, this, nullptr);
    m_session = session;
    const QScopedValueRollback guard(m_loading, true);
    setEnabled(bool(m_session));
    if (!m_session) {
        m_title->clear();
        m_body->clear();
        return;
    }
    m_title->setText(m_session->title());
    m_body->setPlainText(m_session->content());
    // Others change the title too (a finished recording names an untitled note).
    connect(m_session.data(), &Session::titleChanged, this, &SessionContentEditorView::showTitle);
}

void SessionContentEditorView::showTitle() {
    if (!m_session || m_title->text() == m_session->title())
        return;
    const QScopedValueRollback guard(m_loading, true);
    m_title->setText(m_session->title());
}

} // namespace quorvel
