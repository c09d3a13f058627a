#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace quorvel {

class AuthenticationManager;
class MainContentViewMacOS;
class VersionService;

// The root of the main window: the sign-in screen while nobody is signed in, the workspace while
// somebody is, and the update prompt over either. The workspace is made at sign-in and discarded
// at sign-out; while it lives, a change of the signed-in user reloads its notes.
class ContentView : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showingUpdateAlert READ showingUpdateAlert NOTIFY showingUpdateAlertChanged)

public:
    // Makes the workspace; its notes belong to whoever the provider names.
    using WorkspaceFactory = std::function<std::unique_ptr<MainContentViewMacOS>(
        std::function<std::optional<QString>()> currentUser)>;

    ContentView(AuthenticationManager& account, VersionService& versions, WorkspaceFactory makeWorkspace,
                QObject* parent = nullptr);
    ~ContentView() override;

    AuthenticationManager& account() const { return m_account; }
    VersionService& versions() const { return m_versions; }
    // The workspace while somebody is signed in, otherwise null.
    MainContentViewMacOS* workspace() const { return m_workspace.get(); }

    // Commits what the open note's editor holds and waits until the notes are on disk (the
    // process is about to end, or the desktop session logs out).
    void flushPendingSaves();

    // The window appeared: the one update check of this run starts.
    void appear();

    bool showingUpdateAlert() const { return m_showingUpdateAlert; }
    // "Update Now": opens the update page; the prompt closes.
    void updateNow();
    // "Remind Later": the prompt closes; nothing is kept, so the next start asks again.
    void remindLater();

    // A file to import into a new note (the desktop's "Open with", another start): at once while
    // somebody is signed in, otherwise when somebody is, since a note needs an owner.
    void openFile(const QString& path);

    // The sign-out sequence of the profile screen; the Google session is forgotten through the hook.
    void signOut();
    void setGoogleSignOut(std::function<void()> signOut) { m_googleSignOut = std::move(signOut); }

signals:
    void workspaceCreated();
    // The workspace goes right after this: views drawing it let go of it now.
    void workspaceAboutToBeDiscarded();
    void showingUpdateAlertChanged(bool showing);

private:
    void followAuthentication();
    void setShowingUpdateAlert(bool showing);

    AuthenticationManager& m_account;
    VersionService& m_versions;
    WorkspaceFactory m_makeWorkspace;
    std::unique_ptr<MainContentViewMacOS> m_workspace;
    std::function<void()> m_googleSignOut;
    QString m_fileToOpen;
    bool m_appeared = false;
    bool m_showingUpdateAlert = false;
};

} // namespace quorvel
