#include "notes/NoteStore.h"
#include "base/DebugLog.h"
#include "base/SettingsStore.h"
#include "support/TemporaryDataDir.h"

#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

using namespace quorvel;

namespace {

class NoteStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        reopen();
    }

    // A fresh store on the same database file, as after a restart.
    void reopen() {
        store.reset();
        applied.clear();
        settings = std::make_unique<SettingsStore>(dir.settingsPath());
        store = std::make_unique<NoteStore>(*settings, [this] { return user; });
        store->setHooks(
            {[this] { ++resets; }, [this] { ++panelHides; },
             [this](const SessionPtr& s) { applied.append(s ? s->title() : QStringLiteral("<none>")); }});
    }

    QStringList titles() const {
        QStringList result;
        for (const SessionPtr& s : store->sessions())
            result.append(s->title());
        return result;
    }

    // What is stored under the key, decoded.
    QStringList storedTitles(const QString& key) const {
        const auto notes = decodeSessions(settings->bytes(key), NullRichTextCodec());
        EXPECT_TRUE(notes.has_value()) << key.toStdString();
        QStringList result;
        for (const SessionPtr& s : notes.value_or(SessionList{}))
            result.append(s->title());
        return result;
    }

    // Creates notes named (oldest first) so the list reads newest first.
    void createNamed(const QStringList& names) {
        for (const QString& name : names) {
            store->createNewSession();
            store->selectedSession()->setTitle(name);
            store->saveSessions();
        }
    }

    void select(const QString& title) {
        for (const SessionPtr& s : store->sessions()) {
            if (s->title() == title)
                store->setSelectedSession(s);
        }
    }

    test::TemporaryDataDir dir;
    std::optional<QString> user;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<NoteStore> store;
    int resets = 0;
    int panelHides = 0;
    QStringList applied;
};

TEST_F(NoteStoreTest, NothingStoredLoadsEmpty) {
    store->setLastLoadedUserId(QStringLiteral("previous"));
    store->loadSessions();
    EXPECT_EQ(store->count(), 0);
    EXPECT_FALSE(store->selectedSession());
    EXPECT_EQ(store->lastLoadedUserId(), QStringLiteral("previous")); // untouched
    EXPECT_FALSE(settings->contains(QStringLiteral("SavedNotes_Guest")));
}

TEST_F(NoteStoreTest, CreateInsertsFirstSelectsAndSaves) {
    QSignalSpy scroll(store.get(), &NoteStore::scrollToSessionRequested);
    createNamed({"A"});
    store->createNewSession();
    const SessionPtr fresh = store->selectedSession();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(store->sessions().first(), fresh);
    EXPECT_EQ(titles(), (QStringList{"", "A"}));
    EXPECT_EQ(storedTitles("SavedNotes_Guest"), (QStringList{"", "A"}));
    EXPECT_EQ(resets, 2);
    EXPECT_EQ(panelHides, 2);
    EXPECT_EQ(applied.last(), QString());
    ASSERT_GE(scroll.count(), 1);
    EXPECT_EQ(scroll.last().at(0).value<SessionPtr>(), fresh);
}

TEST_F(NoteStoreTest, DeleteSelectsNeighbourAndSaves) {
    const struct {
        const char* deleted;
        QStringList remaining;
        QString selectedAfter;
    } cases[] = {
        {"C", {"B", "A"}, "B"}, // first → new first
        {"A", {"C", "B"}, "B"}, // last → new last
        {"B", {"C", "A"}, "A"}, // middle → the one below
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deleted);
        settings->remove(QStringLiteral("SavedNotes_Guest"));
        store->clearSessions();
        createNamed({"A", "B", "C"});
        select(c.deleted);
        store->deleteSelectedSession();
        EXPECT_EQ(titles(), c.remaining);
        ASSERT_TRUE(store->selectedSession());
        EXPECT_EQ(store->selectedSession()->title(), c.selectedAfter);
        EXPECT_EQ(applied.last(), c.selectedAfter);
        EXPECT_EQ(storedTitles("SavedNotes_Guest"), c.remaining);
    }
}

TEST_F(NoteStoreTest, DeletingTheOnlyNoteSavesAnEmptyList) {
    createNamed({"only"});
    const int resetsBefore = resets;
    store->deleteSelectedSession();
    EXPECT_EQ(store->count(), 0);
    EXPECT_FALSE(store->selectedSession());
    EXPECT_GT(resets, resetsBefore);
    EXPECT_EQ(settings->bytes(QStringLiteral("SavedNotes_Guest")), QByteArray("[]"));

    // Nothing selected: nothing happens, nothing is written.
    settings->setBytes(QStringLiteral("SavedNotes_Guest"), "sentinel");
    store->deleteSelectedSession();
    EXPECT_EQ(settings->bytes(QStringLiteral("SavedNotes_Guest")), QByteArray("sentinel"));
}

TEST_F(NoteStoreTest, SelectionChangeSavesUnsavedEdits) {
    createNamed({"A", "B"});
    // A change made without its own save (as export does) ...
    store->selectedSession()->setContent(QStringLiteral("unsaved body"));
    QSignalSpy scroll(store.get(), &NoteStore::scrollToSessionRequested);
    select("A");
    // ... is written when the user selects another note.
    const auto stored = decodeSessions(settings->bytes("SavedNotes_Guest"), NullRichTextCodec());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->at(0)->content(), QStringLiteral("unsaved body"));
    EXPECT_EQ(applied.last(), QStringLiteral("A"));
    EXPECT_EQ(scroll.count(), 1);

    // Selecting the same note again is no change.
    const int appliedBefore = int(applied.size());
    select("A");
    EXPECT_EQ(applied.size(), appliedBefore);
}

TEST_F(NoteStoreTest, NotesSurviveRestartNewestFirstFirstSelected) {
    createNamed({"one", "two", "three"});
    select("one");
    reopen();
    store->loadSessions();
    EXPECT_EQ(titles(), (QStringList{"three", "two", "one"}));
    ASSERT_TRUE(store->selectedSession());
    EXPECT_EQ(store->selectedSession()->title(), QStringLiteral("three"));
    EXPECT_EQ(applied.first(), QStringLiteral("three"));
}

TEST_F(NoteStoreTest, EachUserHasTheirOwnKey) {
    EXPECT_EQ(store->storageKey(), QStringLiteral("SavedNotes_Guest"));
    createNamed({"guest note"});

    user = QStringLiteral("user-42");
    EXPECT_EQ(store->storageKey(), QStringLiteral("SavedNotes_user-42"));
    {
        NoteStore::SelectionBatch batch(*store);
        store->clearSessions();
        store->loadSessions();
        if (store->count() == 0)
            store->createNewSession();
    }
    store->selectedSession()->setTitle(QStringLiteral("user note"));
    store->saveSessions();
    EXPECT_EQ(storedTitles("SavedNotes_user-42"), QStringList{"user note"});
    EXPECT_EQ(storedTitles("SavedNotes_Guest"), QStringList{"guest note"});

    user.reset();
    store->loadSessions();
    EXPECT_EQ(titles(), QStringList{"guest note"});
    user = QStringLiteral("user-42");
    store->loadSessions();
    EXPECT_EQ(titles(), QStringList{"user note"});
    EXPECT_EQ(store->lastLoadedUserId(), QStringLiteral("user-42"));
}

// Clearing the list for a user change must not save that empty list under the new user's key.
TEST_F(NoteStoreTest, UserChangeInOneBatchDoesNotOverwriteTheNewUsersNotes) {
    user = QStringLiteral("b");
    createNamed({"b1", "b2"});
    user = QStringLiteral("a");
    store->clearSessions();
    createNamed({"a1"});

    user = QStringLiteral("b");
    {
        NoteStore::SelectionBatch batch(*store);
        store->clearSessions();
        store->loadSessions();
    }
    EXPECT_EQ(titles(), (QStringList{"b2", "b1"}));
    EXPECT_EQ(storedTitles("SavedNotes_b"), (QStringList{"b2", "b1"}));
    EXPECT_EQ(storedTitles("SavedNotes_a"), QStringList{"a1"});
}

TEST_F(NoteStoreTest, UnreadableValueIsKeptAsideAndLogged) {
    const QByteArray damaged =
        R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","title":"precious","content":"c","createdAt":1}])";
    settings->setBytes(QStringLiteral("SavedNotes_Guest"), damaged);
    DebugLogCapture log;
    store->loadSessions();

    EXPECT_EQ(store->count(), 0);
    EXPECT_FALSE(store->selectedSession());
    ASSERT_FALSE(log.lines().isEmpty());
    EXPECT_TRUE(log.lines().first().startsWith(QStringLiteral("Failed to load sessions: ")))
        << log.lines().first().toStdString();

    const QString aside = store->lastKeptAsideKey();
    EXPECT_TRUE(aside.startsWith(QStringLiteral("SavedNotes_Guest.unreadable."))) << aside.toStdString();
    store->createNewSession(); // the window's next step: an empty note, saved over the key
    EXPECT_EQ(settings->bytes(aside), damaged);
    EXPECT_EQ(storedTitles("SavedNotes_Guest"), QStringList{""});

    // A second unreadable value gets a copy of its own.
    settings->setBytes(QStringLiteral("SavedNotes_Guest"), "not json");
    store->loadSessions();
    EXPECT_NE(store->lastKeptAsideKey(), aside);
    EXPECT_EQ(settings->bytes(store->lastKeptAsideKey()), QByteArray("not json"));
    EXPECT_EQ(settings->bytes(aside), damaged);
}

TEST(NoteStoreWriteFailure, IsLoggedAsFailedSave) {
    test::TemporaryDataDir dir;
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    SettingsStore settings(dir.filePath(QStringLiteral("blocker/settings.sqlite")));
    NoteStore store(settings);
    DebugLogCapture log;
    store.createNewSession();
    EXPECT_FALSE(settings.flush());
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to save notes: ")));
}

} // namespace
