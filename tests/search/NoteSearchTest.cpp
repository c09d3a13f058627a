// The search over a real note store and settings file: the index follows saves, deletions and
// the signed-in user.
#include "search/NoteSearch.h"

#include "base/SettingsStore.h"
#include "notes/NoteStore.h"
#include "search/SearchIndex.h"
#include "support/Printers.h"
#include "support/TemporaryDataDir.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

using namespace quorvel;

namespace {

// Each test starts the application's parts over a fresh data directory, signed in as "alice".
class NoteSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        start();
    }

    // The application's parts over the data directory, as at a start.
    void start() {
        // Parts are released from the last-built to the first. The search uses the store, settings
        // and index, and the store uses the settings.
        search.reset();
        index.reset();
        store.reset();
        settings = std::make_unique<SettingsStore>(dir.settingsPath());
        // The store reads the user through this lambda on each call, so changing user and
        // reloading switches whose notes are loaded.
        store = std::make_unique<NoteStore>(*settings, [this] { return user; });
        // The index gets the settings path, so a restart over the same directory reopens the same
        // index.
        index = std::make_unique<SearchIndex>(dir.settingsPath());
        search = std::make_unique<NoteSearch>(*store, *settings, *index);
        store->loadSessions();
    }

    SessionPtr create(const QString& title, int day) {
        store->createNewSession();
        const SessionPtr note = store->selectedSession();
        note->setTitle(title);
        // The days set the order of the results: with "budget", Gamma (day 3) is expected before
        // Alpha budget (day 1).
        note->setUpdatedAt(QDateTime(QDate(2026, 4, day), QTime(8, 0), Qt::UTC));
        return note;
    }

    // Saves, waits until the save is written and the index has taken it.
    void save() {
        store->saveSessions();
        ASSERT_TRUE(settings->flush());
        // Posted events are delivered so that the index hears of the save, and settled() then
        // waits until it has taken it in.
        QCoreApplication::sendPostedEvents();
        index->settled().waitForFinished();
    }

    // Waits while the search is busy, allowing up to 10 s per status change. It then clears the
    // search so that the next query starts from nothing.
    QStringList found(const QString& query) {
        search->setQuery(query);
        QSignalSpy spy(search.get(), &NoteSearch::statusChanged);
        while (search->status() == NoteSearch::Status::searching ||
               search->status() == NoteSearch::Status::indexing) {
            if (!spy.wait(10000)) {
                ADD_FAILURE() << "no answer to " << query.toStdString();
                break;
            }
        }
        QStringList titles;
        for (const SessionPtr& note : search->results())
            titles.append(note->title());
        search->clear();
        return titles;
    }

    test::TemporaryDataDir dir;
    std::optional<QString> user = QStringLiteral("alice");
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<NoteStore> store;
    std::unique_ptr<SearchIndex> index;
    std::unique_ptr<NoteSearch> search;
};

TEST_F(NoteSearchTest, TheIndexFollowsEditsAndDeletions) {
    const SessionPtr alpha = create(QStringLiteral("Alpha budget"), 1);
    create(QStringLiteral("Beta café"), 2);
    const SessionPtr gamma = create(QStringLiteral("Gamma"), 3);
    save();
    EXPECT_EQ(found(QStringLiteral("budget")), QStringList{QStringLiteral("Alpha budget")});

    gamma->setContent(QStringLiteral("The budget was approved."));
    save();
    EXPECT_EQ(found(QStringLiteral("budget")),
              (QStringList{QStringLiteral("Gamma"), QStringLiteral("Alpha budget")}));

    store->setSelectedSession(alpha);
    store->deleteSelectedSession();
    save();
    EXPECT_EQ(found(QStringLiteral("budget")), QStringList{QStringLiteral("Gamma")});
    EXPECT_EQ(found(QStringLiteral("alpha")), QStringList{});

    // After a restart the index on disk is the one made so far, not a new one.
    start();
    // "cafe" finds "Beta café", so matching ignores the accent.
    EXPECT_EQ(found(QStringLiteral("cafe")), QStringList{QStringLiteral("Beta café")});
    EXPECT_EQ(found(QStringLiteral("alpha")), QStringList{});
    // No rebuild after the restart shows that the index on disk was reused.
    EXPECT_EQ(index->rebuildCount(), 0);
}

TEST_F(NoteSearchTest, EachUserFindsOnlyTheirOwnNotes) {
    create(QStringLiteral("Alice plan"), 1);
    save();
    user = QStringLiteral("bob");
    // Reloading as "bob" loads only Bob's notes before his note is created.
    store->loadSessions();
    create(QStringLiteral("Bob plan"), 2);
    save();
    EXPECT_EQ(found(QStringLiteral("plan")), QStringList{QStringLiteral("Bob plan")});

    user = QStringLiteral("alice");
    store->loadSessions();
    EXPECT_EQ(found(QStringLiteral("plan")), QStringList{QStringLiteral("Alice plan")});
    // "bob" appears only in Bob's note title, so Alice's search finds nothing.
    EXPECT_EQ(found(QStringLiteral("bob")), QStringList{});
}

} // namespace
