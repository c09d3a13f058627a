/*
 * Fills the note area when no note is shown, with a grey message and a create button that asks the
 * store for a new note. refresh reruns on every sessionsChanged from the store and picks the text
 * from the note count, showing the button only while the store has no notes.
 */
#include "notes/ui/NotePlaceholderView.h"

#include "base/TextHelpers.h"
#include "base/ui/Appearance.h"
#include "notes/NoteStore.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvel {

NotePlaceholderView::NotePlaceholderView(NoteStore& store, QWidget* parent)
    : QWidget(parent)
    , m_store(store)
    , m_message(new QLabel(this))
    , m_createButton(new QPushButton(this)) {
    setObjectName(QStringLiteral("notePlaceholder"));
    m_message->setObjectName(QStringLiteral("placeholderMessage"));
    m_createButton->setObjectName(QStringLiteral("placeholderCreateButton"));
    m_message->setFont(headlineFont());
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setWordWrap(true);
    QPalette grey = m_message->palette();
    grey.setColor(QPalette::WindowText, QColor(Qt::gray));
    m_message->setPalette(grey);
    m_createButton->setDefault(true);
    m_createButton->setAutoDefault(false);

    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    // Full width, text centred: a wrapped label aligned inside the layout gets too little height.
    layout->addWidget(m_message);
    layout->addSpacing(8);
    layout->addWidget(m_createButton, 0, Qt::AlignHCenter);
    layout->addStretch();

    connect(m_createButton, &QPushButton::clicked, this, [this] { m_store.createNewSession(); });
    connect(&m_store, &NoteStore::sessionsChanged, this, &NotePlaceholderView::refresh);
    refresh();
}

void NotePlaceholderView::refresh() {
    // With no notes the message points to the + button; otherwise it asks the user to select a
    // note.
    const bool empty = m_store.count() == 0;
    m_message->setText(empty ? localizedText(QStringLiteral("Click the + button above to create a new note"))
                             : localizedText(QStringLiteral("Select a note")));
    // The button text is set again on every refresh, even while hidden, so it is current whenever
    // the button reappears.
    m_createButton->setText(localizedText(QStringLiteral("Create New Note")));
    m_createButton->setVisible(empty);
}

} // namespace quorvel
