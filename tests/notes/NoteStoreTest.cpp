/*
 * Tests NoteStore, the newest-first list of note sessions that is saved as encoded bytes under a
 * per-user key of a SettingsStore. The NoteStoreTest fixture builds a store over a temporary
 * settings file and records its reset, panel-hide and selection hooks. It can also rebuild both
 * objects on the same file to act as a restart. The cases cover creation, deletion,
 * selection-driven saving, removal of empty notes and per-user keys. They also cover recovery when
 * the stored value, the settings database or the file location cannot be used.
 */
#include "notes/NoteStore.h"
#include "base/DebugLog.h"
#include "base/SettingsStore.h"
#include "support/TemporaryDataDir.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace quorvel;

namespace {

class NoteStoreTest : public ::testing::Test {
protected:
    // Fails the test before any store exists if the temporary directory could not be made.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        reopen();
    }

    // A fresh store on the same database file, as after a restart.
    void reopen() {
        // The old store is destroyed before settings is replaced, so it goes while the
        // SettingsStore it was built over still exists. applied is cleared so that applied.first()
        // shows the first selection after the restart.
        store.reset();
        applied.clear();
        settings = std::make_unique<SettingsStore>(dir.settingsPath());
        // The user lambda reads the fixture's user at each call, so assigning user switches the
        // storage key without rebuilding the store. An empty optional gives the SavedNotes_Guest
        // key.
        store = std::make_unique<NoteStore>(*settings, [this] { return user; });
        store->setHooks(
            {[this] { ++resets; },
             [this] { ++panelHides; },
             [this](const SessionPtr& s) { applied.append(s ? s->title() : QStringLiteral("<none>")); },
             {}});
    }

    // Titles in the store's own order, which is newest first.
    QStringList titles() const {
        QStringList result;
        for (const SessionPtr& s : store->sessions())
            result.append(s->title());
        return result;
    }

    // What is stored under the key, decoded.
    QStringList storedTitles(const QString& key) const {
        // Reads the raw bytes from settings, so this shows what was saved rather than what the
        // store holds. An undecodable value fails the check and yields an empty list.
        const auto notes = decodeSessions(settings->bytes(key), NullRichTextCodec());
        EXPECT_TRUE(notes.has_value()) << key.toStdString();
        QStringList result;
        for (const SessionPtr& s : notes.value_or(SessionList{}))
            result.append(s->title());
        return result;
    }

    // Creates notes named (oldest first) so the list reads newest first.
    void createNamed(const QStringList& names) {
        // Each name gets its own create, rename and save, so {"A", "B", "C"} is stored as C, B, A
        // with C left selected.
        for (const QString& name : names) {
            store->createNewSession();
            store->selectedSession()->setTitle(name);
            store->saveSessions();
        }
    }

    // Selects every note with a matching title, so with duplicates the last match wins and an
    // unknown title changes nothing.
    void select(const QString& title) {
        for (const SessionPtr& s : store->sessions()) {
            if (s->title() == title)
                store->setSelectedSession(s);
        }
    }

    // dir owns the temporary settings file, user is the current user id (empty for a guest),
    // resets and panelHides count hook calls, and applied lists selected titles in order.
    test::TemporaryDataDir dir;
    std::optional<QString> user;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<NoteStore> store;
    int resets = 0;
    int panelHides = 0;
    QStringList applied;
};

TEST_F(NoteStoreTest, NothingStoredLoadsEmpty) {
    // Loading with nothing stored must leave the last loaded user id and the settings untouched.
    store->setLastLoadedUserId(QStringLiteral("previous"));
    store->loadSessions();
    EXPECT_EQ(store->count(), 0);
    EXPECT_FALSE(store->selectedSession());
    EXPECT_EQ(store->lastLoadedUserId(), QStringLiteral("previous")); // untouched
    EXPECT_FALSE(settings->contains(QStringLiteral("SavedNotes_Guest")));
}

TEST_F(NoteStoreTest, CreateInsertsFirstSelectsAndSaves) {
    // The spy exists before both creations, so both can emit; only the last signal must carry the
    // fresh note.
    QSignalSpy scroll(store.get(), &NoteStore::scrollToSessionRequested);
    createNamed({"A"});
    store->createNewSession();
    const SessionPtr fresh = store->selectedSession();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(store->sessions().first(), fresh);
    EXPECT_EQ(titles(), (QStringList{"", "A"}));
    EXPECT_EQ(storedTitles("SavedNotes_Guest"), (QStringList{"", "A"}));
    // Two creations, one in createNamed and one here, give two resets and two panel hides.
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
        // Each case starts from no stored value and an empty list, then builds C, B, A.
        settings->remove(QStringLiteral("SavedNotes_Guest"));
        store->clearSessions();
        createNamed({"A", "B", "C"});
        select(c.deleted);
        store->deleteSelectedSession();
        EXPECT_EQ(titles(), c.remaining);
        ASSERT_TRUE(store->selectedSession());
        EXPECT_EQ(store->selectedSession()->title(), c.selectedAfter);
        // The neighbour is also passed through the selection hook.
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
    // The empty list is still written, as an empty JSON array.
    EXPECT_EQ(settings->bytes(QStringLiteral("SavedNotes_Guest")), QByteArray("[]"));

    // Nothing selected: nothing happens, nothing is written.
    settings->setBytes(QStringLiteral("SavedNotes_Guest"), "sentinel");
    store->deleteSelectedSession();
    EXPECT_EQ(settings->bytes(QStringLiteral("SavedNotes_Guest")), QByteArray("sentinel"));
}

TEST_F(NoteStoreTest, SelectionChangeSavesUnsavedEdits) {
    // B is created last, so it is first and selected; its unsaved body therefore lands at index 0
    // of the stored list.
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
    // Moving from B to A emits exactly one scroll request.
    EXPECT_EQ(scroll.count(), 1);

    // Selecting the same note again is no change.
    const int appliedBefore = int(applied.size());
    select("A");
    EXPECT_EQ(applied.size(), appliedBefore);
}

TEST_F(NoteStoreTest, ANoteLeftEmptyIsRemovedWhenAnotherIsSelected) {
    const struct {
        const char* name;
        std::function<void(Session&)> fill;
        bool kept;
    } cases[] = {
        {"untouched", [](Session&) {}, false},
        {"only white space typed", [](Session& s) { s.setContent(QStringLiteral("  \n")); }, false},
        {"with a title", [](Session& s) { s.setTitle(QStringLiteral("Plan")); }, true},
        {"with a body", [](Session& s) { s.setContent(QStringLiteral("x")); }, true},
        {"with a transcription", [](Session& s) { s.setTranscriptionContent(QStringLiteral("Hello.\n\n")); },
         true},
        {"with a summary", [](Session& s) { s.setAiSummaryContent(QStringLiteral("- point")); }, true},
    };
    // Each case stores A, selects a new note, fills it and then moves to A. An untouched note, or
    // one with only white space in its body, is dropped from memory and from the stored value. Any
    // title, body, transcription or summary keeps it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings->remove(QStringLiteral("SavedNotes_Guest"));
        store->clearSessions();
        createNamed({"A"});
        store->createNewSession();
        c.fill(*store->selectedSession());
        select("A");
        EXPECT_EQ(store->count(), c.kept ? 2 : 1);
        EXPECT_EQ(decodeSessions(settings->bytes("SavedNotes_Guest"), NullRichTextCodec())->size(),
                  c.kept ? 2 : 1);
    }

    // A new note, left for another new one: the first goes, there is never more than one empty.
    settings->remove(QStringLiteral("SavedNotes_Guest"));
    store->clearSessions();
    createNamed({"A"});
    store->createNewSession();
    // The second create replaces the first empty note instead of adding a third entry.
    store->createNewSession();
    EXPECT_EQ(titles(), (QStringList{"", "A"}));

    // Deselecting leaves it (nothing takes its place), and a note still being filled stays.
    store->setSelectedSession(nullptr);
    EXPECT_EQ(store->count(), 2);
    // The first three hooks are passed empty here, and the fourth answers true for any note; with
    // it the empty note stays when A is selected.
    store->setHooks({{}, {}, {}, [](const SessionPtr&) { return true; }});
    // The empty note sits at index 0, ahead of the stored A.
    store->setSelectedSession(store->sessionAt(0));
    select("A");
    EXPECT_EQ(store->count(), 2);
}

TEST_F(NoteStoreTest, NotesSurviveRestartNewestFirstFirstSelected) {
    createNamed({"one", "two", "three"});
    // The selection of "one" is not restored: after the reload the first, newest note is selected.
    select("one");
    reopen();
    store->loadSessions();
    EXPECT_EQ(titles(), (QStringList{"three", "two", "one"}));
    ASSERT_TRUE(store->selectedSession());
    EXPECT_EQ(store->selectedSession()->title(), QStringLiteral("three"));
    // reopen cleared applied, so its first entry is the selection made by the load.
    EXPECT_EQ(applied.first(), QStringLiteral("three"));
}

TEST_F(NoteStoreTest, EachUserHasTheirOwnKey) {
    EXPECT_EQ(store->storageKey(), QStringLiteral("SavedNotes_Guest"));
    createNamed({"guest note"});

    user = QStringLiteral("user-42");
    EXPECT_EQ(store->storageKey(), QStringLiteral("SavedNotes_user-42"));
    {
        // The batch groups the clear, the load and a possible create into one selection change for
        // the new user.
        NoteStore::SelectionBatch batch(*store);
        store->clearSessions();
        store->loadSessions();
        // Nothing is stored under the new key yet, so a note is made for that user.
        if (store->count() == 0)
            store->createNewSession();
    }
    store->selectedSession()->setTitle(QStringLiteral("user note"));
    store->saveSessions();
    EXPECT_EQ(storedTitles("SavedNotes_user-42"), QStringList{"user note"});
    EXPECT_EQ(storedTitles("SavedNotes_Guest"), QStringList{"guest note"});

    user.reset();
    // Each load after a user change reads only that user's key.
    store->loadSessions();
    EXPECT_EQ(titles(), QStringList{"guest note"});
    user = QStringLiteral("user-42");
    store->loadSessions();
    EXPECT_EQ(titles(), QStringList{"user note"});
    EXPECT_EQ(store->lastLoadedUserId(), QStringLiteral("user-42"));
}

// Clearing the list for a user change must not save that empty list under the new user's key.
TEST_F(NoteStoreTest, UserChangeInOneBatchDoesNotOverwriteTheNewUsersNotes) {
    // Notes for b are stored first, then a's list is built and saved under a's key.
    user = QStringLiteral("b");
    createNamed({"b1", "b2"});
    user = QStringLiteral("a");
    store->clearSessions();
    createNamed({"a1"});

    user = QStringLiteral("b");
    {
        // The checks after the batch read both users' keys, showing neither stored list was
        // overwritten.
        NoteStore::SelectionBatch batch(*store);
        store->clearSessions();
        store->loadSessions();
    }
    EXPECT_EQ(titles(), (QStringList{"b2", "b1"}));
    EXPECT_EQ(storedTitles("SavedNotes_b"), (QStringList{"b2", "b1"}));
    EXPECT_EQ(storedTitles("SavedNotes_a"), QStringList{"a1"});
}

TEST_F(NoteStoreTest, UnreadableValueIsKeptAsideAndLogged) {
    // Well-formed JSON that decodeSessions still rejects, so the load takes its failure path.
    const QByteArray damaged =
        R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","title":"precious","content":"c","createdAt":1}])";
    settings->setBytes(QStringLiteral("SavedNotes_Guest"), damaged);
    // Collects the debug log lines written while it exists.
    DebugLogCapture log;
    store->loadSessions();

    EXPECT_EQ(store->count(), 0);
    EXPECT_FALSE(store->selectedSession());
    ASSERT_FALSE(log.lines().isEmpty());
    EXPECT_TRUE(log.lines().first().startsWith(QStringLiteral("Failed to load sessions: ")))
        << log.lines().first().toStdString();

    // The rejected bytes are copied to a key made of the storage key plus .unreadable. before
    // anything can save over the original.
    const QString aside = store->lastKeptAsideKey();
    EXPECT_TRUE(aside.startsWith(QStringLiteral("SavedNotes_Guest.unreadable."))) << aside.toStdString();
    store->createNewSession(); // the window's next step: an empty note, saved over the key
    EXPECT_EQ(settings->bytes(aside), damaged);
    EXPECT_EQ(storedTitles("SavedNotes_Guest"), QStringList{""});

    // A second unreadable value gets a copy of its own.
    settings->setBytes(QStringLiteral("SavedNotes_Guest"), "not json");
    store->loadSessions();
    // Each copy aside gets a new key, and the earlier copy keeps its bytes.
    EXPECT_NE(store->lastKeptAsideKey(), aside);
    EXPECT_EQ(settings->bytes(store->lastKeptAsideKey()), QByteArray("not json"));
    EXPECT_EQ(settings->bytes(aside), damaged);
}

// When the unreadable notes cannot be copied aside (the database refuses the copy), no save may
// replace them: saveSessions refuses, says why, and the user's bytes stay under their key.
TEST_F(NoteStoreTest, WhenTheUnreadableNotesCannotBeKeptAsideNothingReplacesThem) {
    // Truncated JSON, so the load fails.
    const QByteArray damaged = R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","title":"precious")";
    ASSERT_TRUE(settings->setBytes(QStringLiteral("SavedNotes_Guest"), damaged));
    {
        // Another connection makes the file refuse copies aside, as a full disk would.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("refuser"));
        db.setDatabaseName(dir.settingsPath());
        ASSERT_TRUE(db.open());
        QSqlQuery trigger(db);
        // The trigger aborts any insert into the settings table whose key contains .unreadable.
        // This makes the copy aside fail while ordinary keys stay writable.
        ASSERT_TRUE(trigger.exec(QStringLiteral(
            "CREATE TRIGGER refuse_copies BEFORE INSERT ON settings WHEN NEW.key LIKE '%.unreadable.%' "
            "BEGIN SELECT RAISE(ABORT, 'no room for a copy'); END")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("refuser"));
    // A new SettingsStore and NoteStore open the file that now carries the trigger.
    reopen();
    store->loadSessions();
    // An empty lastKeptAsideKey shows that no copy was made.
    EXPECT_TRUE(store->lastKeptAsideKey().isEmpty());

    store->createNewSession();
    store->selectedSession()->setTitle(QStringLiteral("typed after the failed load"));
    // The save is refused because the unreadable bytes have no copy, and saveError holds the
    // reason.
    EXPECT_FALSE(store->saveSessions());
    EXPECT_FALSE(store->saveError().isEmpty());
    EXPECT_TRUE(settings->flush());
    // storedBytes reads the file itself after the flush, so the damaged bytes are checked on disk.
    EXPECT_EQ(dir.storedBytes(QStringLiteral("SavedNotes_Guest")), damaged);
}

TEST(NoteStoreWriteFailure, IsLoggedAsFailedSave) {
    test::TemporaryDataDir dir;
    // A plain file named blocker stands where the database folder would have to be, so the
    // settings file cannot be created.
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    SettingsStore settings(dir.filePath(QStringLiteral("blocker/settings.sqlite")));
    NoteStore store(settings);
    DebugLogCapture log;
    // Creating a note saves. The failure shows on flush and in the log.
    store.createNewSession();
    EXPECT_FALSE(settings.flush());
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to save notes: ")));
}

} // namespace

namespace {

// Five notes of ~24 KB each, saved and the store closed, as a user's file on disk.
void writeFiveNotes(const QString& path) {
    // Each body is 24 × 1024 copies of one letter, a through e, and the single save after the loop
    // writes all five.
    SettingsStore settings(path);
    NoteStore store(settings);
    for (int i = 0; i < 5; ++i) {
        store.createNewSession();
        store.selectedSession()->setTitle(QStringLiteral("note %1").arg(i));
        store.selectedSession()->setContent(QString(24 * 1024, QLatin1Char('a' + i)));
    }
    store.saveSessions();
    // The flush puts the bytes on disk before the file is reopened and damaged.
    ASSERT_TRUE(settings.flush());
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    // A file that cannot be opened yields an empty array, which no expected content equals.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// A damaged database is copied aside byte for byte before anything writes, and the window starts
// on a fresh store instead of treating the read error as "no notes" and saving over them.
TEST(NoteStoreDamagedDatabase, IsKeptAsideBeforeAnythingWrites) {
    test::TemporaryDataDir dir;
    const QString path = dir.settingsPath();
    writeFiveNotes(path);
    {
        // Checkpoint the log into the main file so the damage hits what a later start reads.
        SettingsStore settings(path);
        ASSERT_TRUE(settings.isOpen());
    }
    // The log file is removed so the next open sees only the main file, which is about to be
    // damaged.
    QFile::remove(path + QStringLiteral("-wal"));
    QByteArray bytes = readAll(path);
    // More than three 65536-byte spans, so the noise window lies inside the file.
    ASSERT_GT(bytes.size(), 3 * 65536);
    // 30 KB of noise across the start of the second page, where SQLite keeps page structure.
    quint32 seed = 7;
    // Covers 65536 − 15360 to 65536 + 15360, which is 30720 bytes. The fixed seed gives the same
    // noise on every run, with each byte taken from the top 8 bits of the next step.
    for (int i = 65536 - 15 * 1024; i < 65536 + 15 * 1024; ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = char(seed >> 24);
    }
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    SettingsStore settings(path);
    // Opening the damaged file makes SettingsStore copy it beside itself, under a path beginning
    // with the file path plus .damaged-.
    const QString copy = settings.damagedCopyPath();
    ASSERT_FALSE(copy.isEmpty());
    EXPECT_TRUE(copy.startsWith(path + QStringLiteral(".damaged-"))) << copy.toStdString();
    EXPECT_EQ(readAll(copy), bytes);
    // The copy must not be readable by group or others.
    EXPECT_EQ(QFile(copy).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);

    NoteStore store(settings);
    // The fresh store finds no notes, and a new note is saved without touching the copy.
    store.loadSessions();
    EXPECT_EQ(store.count(), 0);
    store.createNewSession();
    store.selectedSession()->setTitle(QStringLiteral("after"));
    store.saveSessions();
    EXPECT_TRUE(settings.flush());
    EXPECT_EQ(readAll(copy), bytes); // never touched by the new store
    EXPECT_EQ(decodeSessions(settings.bytes(QStringLiteral("SavedNotes_Guest")), NullRichTextCodec())
                  .value_or(SessionList{})
                  .size(),
              1);
}

// A save that does not reach the disk is reported (the window shows it) until a later save
// succeeds; the notes stay in memory meanwhile.
TEST(NoteStoreSaveFailure, IsReportedAndClearedByASuccessfulRetry) {
    // Each row breaks the location in one way and returns the repair for it.
    struct Row {
        const char* name;
        // Makes the location unusable; the returned function makes it usable again.
        std::function<std::function<void()>(const QString& dir, const QString& path)> breakIt;
    };
    const Row rows[] = {
        {"a folder where the database should be",
         [](const QString&, const QString& path) -> std::function<void()> {
             // A folder at the database path blocks creating the file; the repair removes it.
             QDir().mkpath(path);
             return [path] { QDir(path).removeRecursively(); };
         }},
        {"a file where its folder should be",
         [](const QString& dir, const QString&) -> std::function<void()> {
             // A file named nested blocks making the database folder; the repair swaps it for a
             // real folder.
             const QString folder = dir + QStringLiteral("/nested");
             QFile file(folder);
             file.open(QIODevice::WriteOnly);
             file.close();
             return [folder] {
                 QFile::remove(folder);
                 QDir().mkpath(folder);
             };
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TemporaryDataDir dir;
        const QString path = dir.filePath(QStringLiteral("nested/settings.sqlite"));
        // The location is broken before SettingsStore opens it.
        const std::function<void()> repair = row.breakIt(dir.path(), path);
        SettingsStore settings(path);
        NoteStore store(settings);
        QSignalSpy reported(&store, &NoteStore::saveErrorChanged);

        store.createNewSession();
        store.selectedSession()->setTitle(QStringLiteral("kept in memory"));
        store.saveSessions();
        EXPECT_FALSE(settings.flush());
        // Passes at once if the store already counts the changes as unsaved. Otherwise it waits up
        // to 5 s for saveErrorChanged, since the report can arrive later.
        ASSERT_TRUE(store.hasUnsavedChanges() || reported.wait(5000));
        EXPECT_FALSE(store.saveError().isEmpty());
        // The note stays in memory despite the failed save.
        EXPECT_EQ(store.selectedSession()->title(), QStringLiteral("kept in memory"));

        repair();
        // After the repair the retry must reach the disk, so the flush succeeds and the error
        // clears.
        store.retrySave();
        EXPECT_TRUE(settings.flush());
        // Same pattern as before, now passing at once when nothing is left unsaved.
        ASSERT_TRUE(!store.hasUnsavedChanges() || reported.wait(5000));
        EXPECT_TRUE(store.saveError().isEmpty());
        const auto stored =
            decodeSessions(settings.bytes(QStringLiteral("SavedNotes_Guest")), NullRichTextCodec());
        ASSERT_TRUE(stored.has_value());
        ASSERT_EQ(stored->size(), 1);
        EXPECT_EQ(stored->first()->title(), QStringLiteral("kept in memory"));
    }
}
