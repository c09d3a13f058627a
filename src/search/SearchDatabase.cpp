/*
 * Keeps one owner's full-text index in an SQLite file as a pair of tables: an FTS5 table of folded
 * note texts, and a plain table that maps each note id to the same rowid, its change time and a
 * digest of its texts. setOwner derives both table names from a hash of the owner key, creates the
 * tables and prepares the statements that upsert and remove reuse. apply runs those statements
 * inside one transaction. indexedDigests lets a caller compare stored digests with its notes to
 * find what needs indexing again, and reset drops and recreates both tables. Every failure leaves
 * its text in m_lastError, mostly through fail.
 */
#include "search/SearchDatabase.h"

#include "search/SearchText.h"

#include "base/DebugLog.h"
#include "base/TextHelpers.h"

#include <QCryptographicHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QVariant>

namespace quorvel {

namespace {

// Part of the table names: a change of how text is folded or stored gets new tables, built
// afresh from the notes.
constexpr auto kSchema = "search1_";

// The seed is the running value from searchDigest, so each text's hash depends on every text
// hashed before it.
qint64 hashText(const QString& text, size_t seed) {
    return qint64(qHash(QStringView(text), seed));
}

} // namespace

// Example: a stored transcription "Hi", one line translated "Salut", another line with an empty
// translation, and one speaker "Host" give "Hi\nSalut\nHost".
QString searchableTranscription(const SearchDocument& d) {
    QString text = decodeHTMLEntities(d.transcription);
    for (const TranscriptLine& line : d.transcript.lines) {
        if (!line.translation.isEmpty())
            text += QLatin1Char('\n') + line.translation;
    }
    for (const QString& name : d.transcript.speakerNames)
        text += QLatin1Char('\n') + name;
    return text;
}

// Chains the four fields, then every translation, then every speaker name; each step seeds qHash
// with the running value, multiplies by 31 and adds the text's length, wrapping in size_t. The
// order of texts is therefore part of the result. Empty translations still enter here although
// searchableTranscription skips them. The cast to qint64 may give a negative number, which is
// harmless because digests are only compared for equality.
qint64 searchDigest(const SearchDocument& d) {
    size_t h = 0x51ed2705;
    for (const QString* text : {&d.title, &d.body, &d.transcription, &d.summary})
        h = size_t(hashText(*text, h)) * 31 + size_t(text->size());
    for (const TranscriptLine& line : d.transcript.lines)
        h = size_t(hashText(line.translation, h)) * 31 + size_t(line.translation.size());
    for (const QString& name : d.transcript.speakerNames)
        h = size_t(hashText(name, h)) * 31 + size_t(name.size());
    return qint64(h);
}

// Statements prepared against the current owner's table names; a new set replaces them after every
// setOwner or reset, and the old set is dropped before its tables are touched.
struct SearchDatabase::Statements {
    explicit Statements(const QSqlDatabase& db)
        : find(db)
        , insertNote(db)
        , updateNote(db)
        , deleteNote(db)
        , insertText(db)
        , deleteText(db) {}
    QSqlQuery find;
    QSqlQuery insertNote;
    QSqlQuery updateNote;
    QSqlQuery deleteNote;
    QSqlQuery insertText;
    QSqlQuery deleteText;
};

// If the file cannot be opened, the connection stays registered but closed, so isOpen reports
// false and m_lastError says why. No tables exist until setOwner is called.
SearchDatabase::SearchDatabase(const QString& databasePath, const QString& connectionName)
    : m_connectionName(connectionName) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    db.setDatabaseName(databasePath);
    // The settings store writes the same file from its own threads.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!db.open()) {
        m_lastError = db.lastError().text();
        return;
    }
    // The store keeps the file in WAL mode; a commit then needs no flush to the disk, and a lost
    // index transaction is repaired from the notes.
    QSqlQuery pragma(db);
    pragma.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
}

// The prepared queries go first, and the QSqlDatabase handle leaves scope in the inner block
// before removeDatabase, since Qt warns when a connection is removed while handles to it still
// exist.
SearchDatabase::~SearchDatabase() {
    m_statements.reset();
    {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

bool SearchDatabase::isOpen() const {
    return QSqlDatabase::database(m_connectionName, false).isOpen();
}

// The name is kSchema followed by the first 20 hex digits of the key's SHA-256, so it holds only
// letters, digits and an underscore whatever the key contains, and it can be spliced into quoted
// SQL. Two keys share tables only if their hashes agree in those 80 bits.
QString SearchDatabase::ftsTableName(const QString& ownerKey) {
    const QByteArray hash = QCryptographicHash::hash(ownerKey.toUtf8(), QCryptographicHash::Sha256);
    return QLatin1String(kSchema) + QString::fromLatin1(hash.toHex().left(20));
}

QString SearchDatabase::notesTableName(const QString& ownerKey) {
    return ftsTableName(ownerKey) + QStringLiteral("_notes");
}

// Always returns false, so callers can write return fail(q) or exec() || fail(q).
bool SearchDatabase::fail(const QSqlQuery& query) {
    m_lastError = query.lastError().text();
    debugLog(QStringLiteral("[Search] ") + m_lastError);
    return false;
}

bool SearchDatabase::exec(const QString& sql) {
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    if (!query.exec(sql))
        return fail(query);
    return true;
}

// The old statements are released before the names change. If creating the tables or preparing
// fails, m_statements stays null and apply refuses work until a later setOwner or reset succeeds.
bool SearchDatabase::setOwner(const QString& ownerKey) {
    m_statements.reset();
    m_owner = ownerKey;
    m_fts = ftsTableName(ownerKey);
    m_notes = notesTableName(ownerKey);
    return createTables() && prepareStatements();
}

// The FTS columns are in the order insertText binds them. note_id is UNIQUE, so find yields at
// most one row, and a note's row in this table shares its rowid with its text in the FTS table.
bool SearchDatabase::createTables() {
    // Marks count as word characters so that words of scripts with spacing vowel signs stay
    // whole; diacritics are already gone from the stored text, removing them again is for words
    // the folding leaves alone.
    return exec(QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS \"%1\" USING fts5(title, body, "
                               "transcription, summary, tokenize = \"unicode61 remove_diacritics 2 "
                               "categories 'L* N* Co M*'\")")
                    .arg(m_fts)) &&
           exec(QStringLiteral("CREATE TABLE IF NOT EXISTS \"%1\" (rowid INTEGER PRIMARY KEY, note_id TEXT "
                               "NOT NULL UNIQUE, updated_at INTEGER NOT NULL, digest INTEGER NOT NULL)")
                    .arg(m_notes));
}

// All six statements go into a fresh set, which replaces m_statements only when every one
// prepared, so the member never holds a partly prepared set.
bool SearchDatabase::prepareStatements() {
    const QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    auto s = std::make_unique<Statements>(db);
    const bool prepared =
        s->find.prepare(QStringLiteral("SELECT rowid, digest FROM \"%1\" WHERE note_id = ?").arg(m_notes)) &&
        s->insertNote.prepare(
            QStringLiteral("INSERT INTO \"%1\" (note_id, updated_at, digest) VALUES (?, ?, ?)")
                .arg(m_notes)) &&
        s->updateNote.prepare(
            QStringLiteral("UPDATE \"%1\" SET updated_at = ?, digest = ? WHERE rowid = ?").arg(m_notes)) &&
        s->deleteNote.prepare(QStringLiteral("DELETE FROM \"%1\" WHERE rowid = ?").arg(m_notes)) &&
        s->insertText.prepare(
            QStringLiteral("INSERT INTO \"%1\" (rowid, title, body, transcription, summary) "
                           "VALUES (?, ?, ?, ?, ?)")
                .arg(m_fts)) &&
        s->deleteText.prepare(QStringLiteral("DELETE FROM \"%1\" WHERE rowid = ?").arg(m_fts));
    // The && chain stops at the first failed prepare, so that statement's error is the one
    // reported; the fixed message covers a failure that left no error set.
    if (!prepared) {
        for (const QSqlQuery* q :
             {&s->find, &s->insertNote, &s->updateNote, &s->deleteNote, &s->insertText, &s->deleteText}) {
            if (q->lastError().isValid())
                return fail(*q);
        }
        m_lastError = QStringLiteral("statements could not be prepared");
        return false;
    }
    m_statements = std::move(s);
    return true;
}

// FTS5's _docsize shadow table has one row per indexed text. A count of, say, 120 note rows
// against 119 texts means the pair is out of step and yields nothing, the same as an unreadable
// table.
std::optional<QHash<QUuid, qint64>> SearchDatabase::indexedDigests() {
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    query.setForwardOnly(true);
    // Both tables must be readable and agree on how many notes there are.
    if (!query.exec(
            QStringLiteral("SELECT (SELECT count(*) FROM \"%1\"), (SELECT count(*) FROM \"%2_docsize\")")
                .arg(m_notes, m_fts)) ||
        !query.next()) {
        fail(query);
        return std::nullopt;
    }
    if (query.value(0).toLongLong() != query.value(1).toLongLong()) {
        m_lastError = QStringLiteral("the index and its note table disagree");
        return std::nullopt;
    }
    if (!query.exec(QStringLiteral("SELECT note_id, digest FROM \"%1\"").arg(m_notes))) {
        fail(query);
        return std::nullopt;
    }
    QHash<QUuid, qint64> digests;
    while (query.next())
        digests.insert(QUuid::fromString(query.value(0).toString()), query.value(1).toLongLong());
    // An error while stepping ends next() early; it is caught here so no partial map is returned.
    if (query.lastError().isValid()) {
        fail(query);
        return std::nullopt;
    }
    return digests;
}

// Needs m_statements, which apply checks first. A known id with the same digest only gets a new
// time. A known id with another digest loses its text row, gets a new time and digest, and
// receives fresh text under the same rowid. An unknown id gets a note row whose new rowid is
// reused for its text.
bool SearchDatabase::upsert(const SearchDocument& d) {
    Statements& s = *m_statements;
    const QString id = d.id.toString(QUuid::WithoutBraces);
    const qint64 updated = d.updatedAt.toMSecsSinceEpoch();
    const qint64 digest = searchDigest(d);
    s.find.addBindValue(id);
    if (!s.find.exec())
        return fail(s.find);
    std::optional<qint64> rowid;
    if (s.find.next()) {
        rowid = s.find.value(0).toLongLong();
        const bool same = s.find.value(1).toLongLong() == digest;
        // Releases the read cursor and clears the bindings before the writes, ready for the next
        // lookup.
        s.find.finish();
        if (same) {
            s.updateNote.addBindValue(updated);
            s.updateNote.addBindValue(digest);
            s.updateNote.addBindValue(*rowid);
            // The texts are unchanged, so the FTS row stays as it is; only updated_at moves, which
            // changes the order of query results.
            return s.updateNote.exec() || fail(s.updateNote);
        }
        s.deleteText.addBindValue(*rowid);
        if (!s.deleteText.exec())
            return fail(s.deleteText);
        s.updateNote.addBindValue(updated);
        s.updateNote.addBindValue(digest);
        s.updateNote.addBindValue(*rowid);
        if (!s.updateNote.exec())
            return fail(s.updateNote);
    } else {
        s.find.finish();
        s.insertNote.addBindValue(id);
        s.insertNote.addBindValue(updated);
        s.insertNote.addBindValue(digest);
        if (!s.insertNote.exec())
            return fail(s.insertNote);
        rowid = s.insertNote.lastInsertId().toLongLong();
    }
    // Every column gets indexForm's folded text, and the transcription column gets
    // searchableTranscription's text, so translations and speaker names match there too.
    s.insertText.addBindValue(*rowid);
    s.insertText.addBindValue(indexForm(d.title));
    s.insertText.addBindValue(indexForm(d.body));
    s.insertText.addBindValue(indexForm(searchableTranscription(d)));
    s.insertText.addBindValue(indexForm(d.summary));
    return s.insertText.exec() || fail(s.insertText);
}

// An id that is not indexed counts as success, so removing twice is harmless. The text row is
// deleted first, then the note row, both by the shared rowid.
bool SearchDatabase::remove(const QUuid& noteId) {
    Statements& s = *m_statements;
    s.find.addBindValue(noteId.toString(QUuid::WithoutBraces));
    if (!s.find.exec())
        return fail(s.find);
    if (!s.find.next()) {
        s.find.finish();
        return true;
    }
    const qint64 rowid = s.find.value(0).toLongLong();
    s.find.finish();
    s.deleteText.addBindValue(rowid);
    if (!s.deleteText.exec())
        return fail(s.deleteText);
    s.deleteNote.addBindValue(rowid);
    return s.deleteNote.exec() || fail(s.deleteNote);
}

// All upserts run, then all removals. The first failure skips the rest and rolls everything back,
// leaving that step's error in m_lastError; a failed commit is rolled back too, with the
// database's error. Two empty lists commit an empty transaction.
bool SearchDatabase::apply(const QList<SearchDocument>& changed, const QList<QUuid>& removed) {
    if (!m_statements) {
        m_lastError = QStringLiteral("no index is open");
        return false;
    }
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    if (!db.transaction()) {
        m_lastError = db.lastError().text();
        return false;
    }
    bool ok = true;
    for (const SearchDocument& d : changed) {
        if (!(ok = upsert(d)))
            break;
    }
    // An id found in both lists ends up removed, because removals run after upserts.
    for (qsizetype i = 0; ok && i < removed.size(); ++i)
        ok = remove(removed.at(i));
    if (ok && db.commit())
        return true;
    if (ok)
        m_lastError = db.lastError().text();
    db.rollback();
    return false;
}

bool SearchDatabase::reset() {
    // The statements hold the tables, so they are released before the drops.
    m_statements.reset();
    // An FTS table whose own tables are missing cannot even be dropped: they are made again,
    // empty, so that it can.
    if (!exec(QStringLiteral("DROP TABLE IF EXISTS \"%1\"").arg(m_fts))) {
        const char* shadows[] = {
            "CREATE TABLE IF NOT EXISTS \"%1_data\" (id INTEGER PRIMARY KEY, block BLOB)",
            "CREATE TABLE IF NOT EXISTS \"%1_idx\" (segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT "
            "ROWID",
            "CREATE TABLE IF NOT EXISTS \"%1_content\" (id INTEGER PRIMARY KEY, c0, c1, c2, c3)",
            "CREATE TABLE IF NOT EXISTS \"%1_docsize\" (id INTEGER PRIMARY KEY, sz BLOB)",
            "CREATE TABLE IF NOT EXISTS \"%1_config\" (k PRIMARY KEY, v) WITHOUT ROWID",
            "INSERT OR REPLACE INTO \"%1_config\" VALUES ('version', 4)",
            // An empty structure record and no averages, as a new table starts with.
            "INSERT OR REPLACE INTO \"%1_data\" VALUES (1, X''), (10, X'00000000000000')",
        };
        // Results are ignored; only the second drop decides whether reset can go on.
        for (const char* sql : shadows)
            exec(QString::fromLatin1(sql).arg(m_fts));
        if (!exec(QStringLiteral("DROP TABLE IF EXISTS \"%1\"").arg(m_fts)))
            return false;
    }
    // Both tables come back empty, so the caller must index every note again.
    return exec(QStringLiteral("DROP TABLE IF EXISTS \"%1\"").arg(m_notes)) && createTables() &&
           prepareStatements();
}

// An empty expression gives an empty list without touching the database. The expression is a bound
// parameter that FTS5 parses itself, and any failure, including an expression FTS5 rejects, gives
// nothing.
std::optional<QList<QUuid>> SearchDatabase::query(const QString& ftsExpression) {
    if (ftsExpression.isEmpty())
        return QList<QUuid>{};
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    query.setForwardOnly(true);
    // A text without its note row means the tables were damaged.
    if (!query.prepare(
            QStringLiteral("SELECT n.note_id FROM \"%1\" LEFT JOIN \"%2\" n ON n.rowid = \"%1\".rowid "
                           "WHERE \"%1\" MATCH ? ORDER BY n.updated_at DESC, n.rowid DESC")
                .arg(m_fts, m_notes))) {
        fail(query);
        return std::nullopt;
    }
    query.addBindValue(ftsExpression);
    if (!query.exec()) {
        fail(query);
        return std::nullopt;
    }
    QList<QUuid> ids;
    while (query.next()) {
        if (query.isNull(0)) {
            m_lastError = QStringLiteral("indexed text without its note");
            return std::nullopt;
        }
        ids.append(QUuid::fromString(query.value(0).toString()));
    }
    if (query.lastError().isValid()) {
        fail(query);
        return std::nullopt;
    }
    return ids;
}

} // namespace quorvel
