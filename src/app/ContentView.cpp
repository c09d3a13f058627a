/*
 * Ties the workspace's lifetime to the signed-in state and holds the update prompt state. When the
 * account becomes authenticated, followAuthentication makes a workspace through the factory. When
 * it stops being authenticated, the workspace is discarded after a final save. workspaceCreated
 * and workspaceAboutToBeDiscarded mark the start and end of that lifetime. User changes go to a
 * live workspace, and a file opened before any workspace exists is held until one is made.
 */
#include "app/ContentView.h"

#include "accounts/AuthenticationManager.h"
#include "app/MainContentViewMacOS.h"
#include "app/VersionService.h"
#include "base/DebugLog.h"

#include <utility>

namespace quorvel {

ContentView::ContentView(AuthenticationManager& account, VersionService& versions,
                         WorkspaceFactory makeWorkspace, QObject* parent)
    : QObject(parent)
    , m_account(account)
    , m_versions(versions)
    , m_makeWorkspace(std::move(makeWorkspace)) {
    connect(&m_account, &AuthenticationManager::isAuthenticatedChanged, this,
            &ContentView::followAuthentication);
    connect(&m_account, &AuthenticationManager::currentUserChanged, this,
            [this](const std::optional<User>& user) {
                // A user change with no workspace is dropped; a signed-out user is passed on as no
                // id.
                if (m_workspace)
                    m_workspace->handleUserChange(user ? std::optional<QString>(user->id) : std::nullopt);
            });
    followAuthentication();
}

// Only the latest path is kept: a second call before a workspace exists replaces the first.
void ContentView::openFile(const QString& path) {
    if (m_workspace)
        m_workspace->openFile(path);
    else
        m_fileToOpen = path;
}

ContentView::~ContentView() {
    if (m_workspace) {
        // Listeners hear of the discard before the workspace is destroyed, the same order as on
        // sign-out.
        emit workspaceAboutToBeDiscarded();
        m_workspace.reset();
    }
}

void ContentView::followAuthentication() {
    // Both branches check whether a workspace exists, so a repeated signal with no change of state
    // does nothing.
    if (m_account.isAuthenticated() && !m_workspace) {
        m_workspace = m_makeWorkspace(m_account.userIdProvider());
        emit workspaceCreated();
        if (!m_fileToOpen.isEmpty())
            m_workspace->openFile(std::exchange(m_fileToOpen, QString()));
    } else if (!m_account.isAuthenticated() && m_workspace) {
        emit workspaceAboutToBeDiscarded();
        // Every edit is saved as it happens; this last save covers a recording stopped just now.
        // It goes under the key of the user whose notes these are, not the signed-out state, and
        // is on disk before the workspace goes.
        m_workspace->notes().flushPendingSaves();
        m_workspace.reset();
    }
}

void ContentView::flushPendingSaves() {
    if (m_workspace)
        m_workspace->notes().flushPendingSaves();
}

void ContentView::appear() {
    // Runs once: the guard keeps a second call from connecting the update handler again and
    // repeating the check.
    if (m_appeared)
        return;
    m_appeared = true;
    connect(&m_versions, &VersionService::isUpdateAvailableChanged, this, [this](bool available) {
        debugLog(QStringLiteral("🔔 [ContentView] Received update available status change: ") +
                 (available ? QStringLiteral("true") : QStringLiteral("false")));
        // Only a change to available raises the prompt; a later false leaves it as it is.
        if (available) {
            debugLog(QStringLiteral("🔔 [ContentView] Preparing to show update prompt"));
            setShowingUpdateAlert(true);
        }
    });
    m_versions.checkForUpdates();
}

void ContentView::setShowingUpdateAlert(bool showing) {
    // Emits only on a real change, so setting the same value twice sends one signal.
    if (m_showingUpdateAlert == showing)
        return;
    m_showingUpdateAlert = showing;
    emit showingUpdateAlertChanged(showing);
}

void ContentView::updateNow() {
    m_versions.openUpdateLink();
    setShowingUpdateAlert(false);
}

void ContentView::remindLater() {
    m_versions.logger().info(QStringLiteral(
        "User chose remind later - due to strategy change, will still prompt on next startup"));
    setShowingUpdateAlert(false);
}

void ContentView::signOut() {
    // The refresh timer stops before logout. The Google sign-out callback runs only if one has
    // been set.
    m_account.stopRefreshTimer();
    m_account.logout();
    if (m_googleSignOut)
        m_googleSignOut();
}

} // namespace quorvel
