#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSqlQuery>
#include <QString>
#include <QUuid>

#include "notes/Transcript.h"

#include <memory>
#include <optional>

namespace quorvel {

// What the index keeps of a note: its searchable texts as they were saved.
struct SearchDocument {
    QUuid id;
    QDateTime updatedAt;
    QString title;
    QString body;
    // The transcription with its translations, as stored (character references are decoded
    // when it is indexed).
    QString transcription;
    QString summary;
    // Its translations and speaker names are searched with the transcription.
    Transcript transcript;
};

// The transcription column's text: the transcription, then whatever of the transcript it may not
// show (translations, speaker names).
QString searchableTranscription(const SearchDocument& document);

// Hash of the searchable texts: a stored note whose hash differs is indexed again.
qint64 searchDigest(const SearchDocument& document);

// One user's full-text index in the settings database: an FTS5 table of the notes' folded texts
// (see SearchText.h) and a table of note ids, times and digests. Owns one connection and must be
// used on the thread that made it. The index is derived from the notes and never the other way
// round: whatever goes wrong with it, dropping and rebuilding it loses nothing.
class SearchDatabase {
public:
    SearchDatabase(const QString& databasePath, const QString& connectionName);
    ~SearchDatabase();
    SearchDatabase(const SearchDatabase&) = delete;
    SearchDatabase& operator=(const SearchDatabase&) = delete;

    bool isOpen() const;
    QString lastError() const { return m_lastError; }

    // Selects whose index the other calls use; creates its tables when they are missing.
    bool setOwner(const QString& ownerKey);
    QString ownerKey() const { return m_owner; }
    // Table names for an owner (the note list's storage key), safe to put in SQL.
    static QString ftsTableName(const QString& ownerKey);
    static QString notesTableName(const QString& ownerKey);

    // Digest of every indexed note, by id; nothing when the tables cannot be read (damaged).
    std::optional<QHash<QUuid, qint64>> indexedDigests();
    // Indexes notes (new or changed) and removes others, in one transaction.
    bool apply(const QList<SearchDocument>& changed, const QList<QUuid>& removed);
    // Drops the owner's tables and makes them empty again.
    bool reset();
    // Ids of the notes matching an FTS5 expression, the most recently changed first.
    std::optional<QList<QUuid>> query(const QString& ftsExpression);

private:
    bool exec(const QString& sql);
    bool createTables();
    bool upsert(const SearchDocument& document);
    bool remove(const QUuid& id);
    bool prepareStatements();
    bool fail(const QSqlQuery& query);

    QString m_connectionName;
    QString m_owner;
    QString m_fts;
    QString m_notes;
    QString m_lastError;
    struct Statements;
    std::unique_ptr<Statements> m_statements;
};

} // namespace quorvel
