/*
 * Switches one stacked layout between a blank waiting page, the sign-in screen and the workspace's
 * main window, driven by ContentView's signals and the account's restored signal. At most one
 * LoginView and one MainWindowView exist at a time: showLogin and showWorkspace return early when
 * theirs already exists, and showing the workspace drops the sign-in screen. The update alert is a
 * window-modal message box, built or closed by syncUpdateAlert whenever ContentView's flag
 * changes, and rebuilt on a language change. The profile window is a separate top-level window,
 * reused while open and closed along with this frame.
 */
#include "app/ui/RootView.h"

#include "accounts/AuthenticationManager.h"
#include "accounts/ui/ProfileWindow.h"
#include "app/ContentView.h"
#include "app/MainContentViewMacOS.h"
#include "app/VersionService.h"
#include "app/ui/MainWindowView.h"
#include "base/TextHelpers.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedLayout>

namespace quorvel {

// The first page is picked from what is already known: the workspace if one exists, the sign-in
// screen if the account is restored, otherwise the blank page until the restored signal arrives.
RootView::RootView(ContentView& content, SettingsStore& settings, InterfaceLanguage& language,
                   Options options, QWidget* parent)
    : QWidget(parent)
    , m_content(content)
    , m_settings(settings)
    , m_language(language)
    , m_options(std::move(options))
    , m_stack(new QStackedLayout(this)) {
    setObjectName(QStringLiteral("rootView"));
    setWindowTitle(QApplication::applicationDisplayName());
    // Connected before the first page is chosen, so a workspace created later still replaces
    // whatever page is showing.
    connect(&m_content, &ContentView::workspaceCreated, this, &RootView::showWorkspace);
    connect(&m_content, &ContentView::workspaceAboutToBeDiscarded, this, &RootView::discardWorkspace);
    connect(&m_content, &ContentView::showingUpdateAlertChanged, this, &RootView::syncUpdateAlert);
    // Until the account state has read the secure store, whether somebody is signed in is not
    // known: the window stays empty rather than flashing the sign-in screen.
    auto* waiting = new QWidget(this);
    waiting->setObjectName(QStringLiteral("restoringView"));
    // Being the first widget added, the blank page is what the stack shows until another page is
    // made current.
    m_stack->addWidget(waiting);
    if (m_content.workspace())
        showWorkspace();
    else if (m_content.account().isRestored())
        showLogin();
    // The handler checks again for a workspace, since one may have been created while the account
    // was restoring.
    connect(&m_content.account(), &AuthenticationManager::restored, this, [this] {
        if (!m_content.workspace())
            showLogin();
    });
}

RootView::~RootView() {
    // The profile window has no parent, so nothing else deletes it; the QPointer is null if it
    // already closed itself.
    delete m_profileWindow;
    // The workspace view must go before the workspace it draws.
    discardWorkspace();
}

void RootView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Called after the base class, so the content learns of the appearance once the widget is
    // actually shown.
    m_content.appear();
}

void RootView::changeEvent(QEvent* event) {
    // Only an open alert is rebuilt; with none open, nothing is built here.
    if (event->type() == QEvent::LanguageChange && m_updateAlert) {
        // Rebuilt in the new language.
        m_updateAlert->disconnect(this);
        m_updateAlert->deleteLater();
        m_updateAlert = nullptr;
        syncUpdateAlert();
    }
    QWidget::changeEvent(event);
}

void RootView::showLogin() {
    // Both the restored signal and discardWorkspace can call this; the guard keeps one sign-in
    // screen.
    if (m_login)
        return;
    // A new screen each time: the remembered address is offered again after a sign-out.
    m_login = new LoginView(m_content.account(), m_settings, m_options.login, this);
    m_stack->addWidget(m_login);
    m_stack->setCurrentWidget(m_login);
    setMinimumSize(560, 640);
}

void RootView::showWorkspace() {
    MainContentViewMacOS* workspace = m_content.workspace();
    // Makes the call idempotent, so the constructor and workspaceCreated can both reach it.
    if (!workspace || m_mainWindow)
        return;
    m_mainWindow = new MainWindowView(*workspace, &m_content.account(), this);
    // Clearing the window flags embeds the QMainWindow as a child page instead of a window of its
    // own.
    m_mainWindow->setWindowFlags(Qt::Widget);
    connect(m_mainWindow, &MainWindowView::profileRequested, this, &RootView::openProfileWindow);
    m_stack->addWidget(m_mainWindow);
    m_stack->setCurrentWidget(m_mainWindow);
    setMinimumSize(1200, 700);
    // The sign-in screen is removed only after the main window is current, so the stack never
    // falls back to the blank page.
    if (m_login) {
        // Whatever sign-in task still runs touches the account state, never this screen.
        m_stack->removeWidget(m_login);
        m_login->deleteLater();
        m_login = nullptr;
    }
}

void RootView::discardWorkspace() {
    if (!m_mainWindow)
        return;
    m_stack->removeWidget(m_mainWindow);
    // Deleted at once rather than later, because this runs on workspaceAboutToBeDiscarded, before
    // the workspace it draws goes away.
    delete m_mainWindow;
    m_mainWindow = nullptr;
    // The sign-in screen names no note.
    setWindowTitle(QApplication::applicationDisplayName());
    // While the application shuts down, no sign-in screen is built.
    if (!QCoreApplication::closingDown())
        showLogin();
}

void RootView::openProfileWindow() {
    // With WA_DeleteOnClose, closing destroys the window and clears the QPointer, so the next
    // request builds a fresh one.
    if (!m_profileWindow) {
        m_profileWindow = new ProfileWindow(m_content.account(), m_language, m_options.profile);
        m_profileWindow->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_profileWindow->show();
    m_profileWindow->raise();
    m_profileWindow->activateWindow();
}

void RootView::syncUpdateAlert() {
    // Closing deletes the box (WA_DeleteOnClose), which clears m_updateAlert for the next time the
    // flag turns on.
    if (!m_content.showingUpdateAlert()) {
        if (m_updateAlert)
            m_updateAlert->close();
        return;
    }
    if (m_updateAlert)
        return;
    const VersionService& versions = m_content.versions();
    const QString title = localizedText(QStringLiteral("App Update"));
    // The server's own message when one was given, otherwise the default text.
    const QString message = versions.updateMessage().value_or(localizedText(QStringLiteral(
        "New version found, recommend updating immediately to get the latest features and improvements.")));
    auto* box = new QMessageBox(this);
    box->setIcon(QMessageBox::Information);
    // The title is in the text too: not every desktop draws a dialog's title bar.
    box->setWindowTitle(title);
    box->setTextFormat(Qt::RichText);
    // Both texts are escaped because the box renders rich text.
    box->setText(QStringLiteral("<b>%1</b>").arg(title.toHtmlEscaped()));
    box->setInformativeText(message.toHtmlEscaped());
    box->setObjectName(QStringLiteral("updateAlert"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal and opened with open(), so the frame's event loop keeps running while the alert
    // is up.
    box->setWindowModality(Qt::WindowModal);
    QPushButton* update =
        box->addButton(localizedText(QStringLiteral("Update Now")), QMessageBox::AcceptRole);
    update->setObjectName(QStringLiteral("updateNowButton"));
    QPushButton* later =
        box->addButton(localizedText(QStringLiteral("Remind Later")), QMessageBox::RejectRole);
    later->setObjectName(QStringLiteral("remindLaterButton"));
    box->setDefaultButton(update);
    // Only a press on "Update Now" updates; any other way of closing, such as "Remind Later",
    // Escape or the close button, counts as remind later.
    connect(box, &QMessageBox::finished, this, [this, box, update] {
        if (box->clickedButton() == update)
            m_content.updateNow();
        else
            m_content.remindLater();
    });
    m_updateAlert = box;
    box->open();
}

void RootView::closeEvent(QCloseEvent* event) {
    // The workspace decides whether unsaved notes allow quitting.
    if (m_mainWindow && !m_mainWindow->close()) {
        event->ignore();
        return;
    }
    // The profile window is top-level and would otherwise outlive the closed frame.
    if (m_profileWindow)
        m_profileWindow->close();
    QWidget::closeEvent(event);
}

} // namespace quorvel
