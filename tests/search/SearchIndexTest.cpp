#include "search/SearchIndex.h"
#include "search/SearchText.h"

#include "base/SettingsStore.h"
#include "support/TemporaryDataDir.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <memory>

using namespace quorvel;

namespace {

const QString kUserA = QStringLiteral("SavedNotes_alice");
const QString kUserB = QStringLiteral("SavedNotes_bob");

// Short names for the fixed notes, used in the expectations below.
enum Note { budget, pruefung, equipe, huiyi, gijiroku, hoeuirok, actionItems, actionLoose, deleted, bobs };

QUuid idOf(Note n) {
    return QUuid(QStringLiteral("00000000-0000-4000-8000-0000000000%1").arg(int(n), 2, 10, QLatin1Char('0')));
}

SearchDocument doc(Note n, int day, QString title, QString body, QString transcription = {},
                   QString summary = {}) {
    const QDateTime base(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
    return {idOf(n),         base.addDays(day),        std::move(title),
            std::move(body), std::move(transcription), std::move(summary), {}};
}

// Alice's notes in several languages; the day gives the order of their last change.
QList<SearchDocument> aliceNotes() {
    QList<SearchDocument> notes{
        doc(budget, 1, QStringLiteral("Budget meeting"),
            QStringLiteral("We discussed the Café budget and a new transcription service.")),
        doc(pruefung, 2, QStringLiteral("Über die Prüfung"),
            QStringLiteral("Die Prüfungsergebnisse wurden besprochen.")),
        doc(equipe, 3, QStringLiteral("Réunion d'équipe"), QString(), QString(),
            QStringLiteral("**Résumé** : l'équipe a décidé de reporter le lancement.")),
        doc(huiyi, 4, QStringLiteral("会议记录"), QStringLiteral("今天的会议讨论了预算问题。")),
        doc(gijiroku, 5, QStringLiteral("議事録"),
            QStringLiteral("新しいプロジェクトについて話し合いました。")),
        doc(hoeuirok, 6, QStringLiteral("회의록"), QString(),
            QStringLiteral("오늘 회의에서 예산을 논의했습니다.\nWe talked about the budget.")),
        doc(actionItems, 7, QStringLiteral("Standup"), QString(),
            QStringLiteral("Transcription of the call: the action items are listed below.\nLes actions sont "
                           "listées ci-dessous.")),
        doc(actionLoose, 8, QStringLiteral("Follow-up"),
            QStringLiteral("Action is needed on several open items.")),
        doc(deleted, 9, QStringLiteral("Zebrafish lab"), QStringLiteral("Notes about zebrafish and café.")),
    };
    // A translation and a speaker's name kept only in the structured transcript.
    Transcript& transcript = notes[hoeuirok].transcript;
    transcript.lines.append(
        {0, 2, QStringLiteral("오늘 회의에서"), QStringLiteral("Heute in der Sitzung"), 0, {}});
    transcript.speakerNames.insert(0, QStringLiteral("Minji"));
    return notes;
}

QList<SearchDocument> bobsNotes() {
    return {
        doc(bobs, 10, QStringLiteral("Bob's zebrafish café"), QStringLiteral("Budget meeting at the café."))};
}

QList<QUuid> ids(std::initializer_list<Note> notes) {
    QList<QUuid> out;
    for (Note n : notes)
        out.append(idOf(n));
    return out;
}

SearchAnswer ask(SearchIndex& index, const QString& query) {
    QFuture<SearchAnswer> future = index.query(ftsExpression(parseQuery(query)));
    future.waitForFinished();
    EXPECT_EQ(future.resultCount(), 1) << query.toStdString();
    return future.resultCount() == 1 ? future.result() : SearchAnswer{{}, true};
}

class SearchIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The settings store makes the file (WAL mode) as the application does.
        settings = std::make_unique<SettingsStore>(dir.settingsPath());
        ASSERT_TRUE(settings->isOpen());
        index = std::make_unique<SearchIndex>(dir.settingsPath(), 3);
    }

    // Bob's note goes into the same file first; then Alice signs in, and one of her notes is
    // deleted after it was indexed.
    void indexEveryone() {
        index->setNotes(kUserB, bobsNotes());
        index->setNotes(kUserA, aliceNotes());
        index->updateNotes({}, {idOf(deleted)});
        index->settled().waitForFinished();
    }

    // Runs sql on a connection of the test's own.
    void execute(const QString& sql) {
        const QString name = QStringLiteral("damage");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(dir.settingsPath());
            ASSERT_TRUE(db.open());
            QSqlQuery query(db);
            ASSERT_TRUE(query.exec(sql)) << query.lastError().text().toStdString();
        }
        QSqlDatabase::removeDatabase(name);
    }

    test::TemporaryDataDir dir;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<SearchIndex> index;
};

struct QueryCase {
    const char* query;
    QList<QUuid> expected; // newest first
};

TEST_F(SearchIndexTest, QueriesFindTheSignedInUsersNotesNewestFirst) {
    indexEveryone();
    const QueryCase cases[] = {
        // Case and accents, both ways.
        {"cafe", ids({budget})},
        {"CAFÉ", ids({budget})},
        {"uber", ids({pruefung})},
        {"équipe", ids({equipe})},
        {"resume", ids({equipe})},
        // Word prefixes, in any field; not inside a word.
        {"transcri", ids({actionItems, budget})},
        {"prufung", ids({pruefung})},
        {"ergebnisse", {}},
        {"talk", ids({hoeuirok})},
        // Every word required, in any order and field.
        {"budget cafe", ids({budget})},
        {"budget", ids({hoeuirok, budget})},
        {"action items", ids({actionLoose, actionItems})},
        // Quoted phrases: the words next to each other, whole.
        {"\"action items\"", ids({actionItems})},
        {"\u201Caction items\u201D", ids({actionItems})},
        {"\"budget meet\"", {}},
        {"\"budget meeting\"", ids({budget})},
        // Translations stored with the transcription.
        {"listees", ids({actionItems})},
        {"sitzung", ids({hoeuirok})},
        {"minji", ids({hoeuirok})},
        // Chinese, Japanese and Korean by any part of a word, down to one character.
        {"会议", ids({huiyi})},
        {"议", ids({huiyi})},
        {"预算问题", ids({huiyi})},
        {"算问", ids({huiyi})},
        {"録", ids({gijiroku})},
        {"議事", ids({gijiroku})},
        {"プロジェクト", ids({gijiroku})},
        {"ジェク", ids({gijiroku})},
        {"회의", ids({hoeuirok})},
        {"논의", ids({hoeuirok})},
        {"의", ids({hoeuirok})},
        {"예산 budget", ids({hoeuirok})},
        {"会议 議事", {}},
        // A deleted note and another user's note are never found.
        {"zebrafish", {}},
        {"zebra", {}},
        // Operators, column filters and SQL are plain words to look for.
        {"budget OR zebrafish", {}},
        {"title:budget", {}},
        {"NEAR(budget cafe)", {}},
        {"budget* -cafe ^", ids({budget})},
        {"\"budget", ids({hoeuirok, budget})},
        {"\"unclosed budget", {}},
        {"'); DROP TABLE x; --", {}},
    };
    for (const QueryCase& c : cases) {
        const QString query = QString::fromUtf8(c.query);
        const SearchAnswer answer = ask(*index, query);
        EXPECT_FALSE(answer.unavailable) << c.query;
        EXPECT_EQ(answer.noteIds, c.expected)
            << c.query << "  as " << ftsExpression(parseQuery(query)).toStdString();
    }
}

TEST_F(SearchIndexTest, AnEditedNoteIsFoundByItsNewWordsOnly) {
    indexEveryone();
    QList<SearchDocument> notes = aliceNotes();
    SearchDocument edited = notes.at(budget);
    edited.body = QStringLiteral("Quarterly forecast.");
    edited.updatedAt = edited.updatedAt.addDays(30);
    index->updateNotes({edited}, {});
    index->settled().waitForFinished();
    EXPECT_EQ(ask(*index, QStringLiteral("forecast")).noteIds, ids({budget}));
    EXPECT_EQ(ask(*index, QStringLiteral("cafe")).noteIds, QList<QUuid>{});
    // Now the newest of the two budget notes.
    EXPECT_EQ(ask(*index, QStringLiteral("budget")).noteIds, ids({budget, hoeuirok}));
}

TEST_F(SearchIndexTest, ANewIndexOnTheSameFileKeepsWhatWasIndexed) {
    indexEveryone();
    index.reset();
    index = std::make_unique<SearchIndex>(dir.settingsPath(), 3);
    QList<SearchDocument> notes = aliceNotes();
    notes.removeAt(deleted);
    index->setNotes(kUserA, notes);
    index->settled().waitForFinished();
    EXPECT_EQ(ask(*index, QStringLiteral("cafe")).noteIds, ids({budget}));
    EXPECT_EQ(index->rebuildCount(), 0);
}

// Damage done to the index tables, while the application runs or while it is closed. The
// notes themselves are elsewhere; the index is made again from them.
struct Damage {
    const char* name;
    const char* sql; // %1: the FTS table, %2: the note table
};

class SearchIndexDamageTest : public SearchIndexTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(SearchIndexDamageTest, TheIndexIsRebuiltFromTheNotes) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "damaged while closed" : "damaged while running");
        index = std::make_unique<SearchIndex>(dir.settingsPath(), 3);
        indexEveryone();
        const int rebuildsBefore = index->rebuildCount();
        execute(QString::fromUtf8(GetParam().sql)
                    .replace(QStringLiteral("%1"), SearchDatabase::ftsTableName(kUserA))
                    .replace(QStringLiteral("%2"), SearchDatabase::notesTableName(kUserA)));
        QList<SearchDocument> notes = aliceNotes();
        notes.removeAt(deleted);
        if (restart) {
            index = std::make_unique<SearchIndex>(dir.settingsPath(), 3);
            index->setNotes(kUserA, notes);
        }
        // Found at the latest by the first question after the damage.
        ask(*index, QStringLiteral("budget"));
        index->settled().waitForFinished();
        EXPECT_GT(index->rebuildCount(), restart ? 0 : rebuildsBefore);
        EXPECT_EQ(ask(*index, QStringLiteral("budget")).noteIds, ids({hoeuirok, budget}));
        EXPECT_EQ(ask(*index, QStringLiteral("会议")).noteIds, ids({huiyi}));
        EXPECT_EQ(ask(*index, QStringLiteral("zebrafish")).noteIds, QList<QUuid>{});
        execute(QStringLiteral("INSERT INTO \"%1\"(\"%1\") VALUES('integrity-check')")
                    .arg(SearchDatabase::ftsTableName(kUserA)));
    }
}

INSTANTIATE_TEST_SUITE_P(Damages, SearchIndexDamageTest,
                         ::testing::Values(Damage{"TermDataOverwritten",
                                                  "UPDATE \"%1_data\" SET block = randomblob(length(block)) "
                                                  "WHERE id > 10"},
                                           Damage{"TermDataDropped", "DROP TABLE \"%1_data\""},
                                           Damage{"IndexDropped", "DROP TABLE \"%1\""},
                                           Damage{"NoteTableDropped", "DROP TABLE \"%2\""},
                                           Damage{"NoteRowsLost", "DELETE FROM \"%2\" WHERE rowid % 2 = 0"}),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
