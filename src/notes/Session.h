#pragma once

#include "notes/RichText.h"
#include "notes/Transcript.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QUuid>

#include <optional>

namespace quorvel {

// One note. Shared by reference between the store and the views (SessionPtr); every field but id
// is observable. Two notes are the same note exactly when their ids are equal.
class Session : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUuid id READ id CONSTANT)
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
    Q_PROPERTY(QString content READ content WRITE setContent NOTIFY contentChanged)
    Q_PROPERTY(QString transcriptionContent READ transcriptionContent WRITE setTranscriptionContent NOTIFY
                   transcriptionContentChanged)
    Q_PROPERTY(QString aiSummaryContent READ aiSummaryContent WRITE setAiSummaryContent NOTIFY
                   aiSummaryContentChanged)
    Q_PROPERTY(QDateTime createdAt READ createdAt CONSTANT)
    Q_PROPERTY(QDateTime updatedAt READ updatedAt WRITE setUpdatedAt NOTIFY updatedAtChanged)
    Q_PROPERTY(
        bool hasTranscription READ hasTranscription WRITE setHasTranscription NOTIFY hasTranscriptionChanged)
    Q_PROPERTY(bool hasAISummary READ hasAISummary WRITE setHasAISummary NOTIFY hasAISummaryChanged)

public:
    // A new note: fresh random id, body = plain text of content, createdAt = updatedAt = now,
    // flags from the emptiness of the transcription and summary.
    explicit Session(const QString& title = {}, const QString& content = {},
                     const QString& transcriptionContent = {}, const QString& aiSummaryContent = {});

    // Every field given (used when reading stored notes).
    struct Fields {
        QUuid id;
        QString title;
        QString content;
        RichText richContent;
        QString transcriptionContent;
        QString aiSummaryContent;
        QDateTime createdAt;
        QDateTime updatedAt;
        bool hasTranscription = false;
        bool hasAISummary = false;
        // The stored "richContent" text when it could not be read (richContent then holds the
        // plain content). Written back unchanged until the body is replaced, so a body this build
        // cannot read is not lost by saving the note.
        QString unreadableRichContent;
        // The transcript with its times, speakers and translations (empty for notes without one).
        Transcript transcript;
        // The stored "transcript" value when it could not be read, written back unchanged until the
        // transcript is replaced (compact JSON).
        QByteArray unreadableTranscript;
    };
    explicit Session(Fields fields);

    QUuid id() const { return m_f.id; }
    QString title() const { return m_f.title; }
    QString content() const { return m_f.content; }
    RichText richContent() const { return m_f.richContent; }
    QString transcriptionContent() const { return m_f.transcriptionContent; }
    QString aiSummaryContent() const { return m_f.aiSummaryContent; }
    QDateTime createdAt() const { return m_f.createdAt; }
    QDateTime updatedAt() const { return m_f.updatedAt; }
    bool hasTranscription() const { return m_f.hasTranscription; }
    bool hasAISummary() const { return m_f.hasAISummary; }
    QString unreadableRichContent() const { return m_f.unreadableRichContent; }
    const Transcript& transcript() const { return m_f.transcript; }
    QByteArray unreadableTranscript() const { return m_f.unreadableTranscript; }

    void setTitle(const QString& title);
    void setContent(const QString& content);
    // The same, with the text already encoded as a JSON string (jsonString, made off the main
    // thread), which the next save then takes instead of encoding a long body again.
    void setContent(const QString& content, QByteArray contentJson);
    void setRichContent(const RichText& richContent);
    void setTranscriptionContent(const QString& text);
    void setAiSummaryContent(const QString& text);
    void setTranscript(const Transcript& transcript);
    void setUpdatedAt(const QDateTime& when);
    void setHasTranscription(bool value);
    void setHasAISummary(bool value);
    // updatedAt = now.
    void touch();

    // Canonical text form of the id: 36 characters, upper-case hexadecimal digits.
    QString idString() const;
    static QString canonicalIdString(const QUuid& id);

    // Encoded JSON object of this note as last written, in pieces to be concatenated (the body's
    // base64 is one piece, shared rather than copied), kept until any field changes, so a save
    // re-encodes only the notes that changed. Empty when there is none.
    const QByteArrayList& cachedEncoding() const { return m_cachedEncoding; }
    void setCachedEncoding(QByteArrayList encoded) const { m_cachedEncoding = std::move(encoded); }

    enum class TextField { title, content, transcriptionContent, aiSummaryContent };
    // A text field as a JSON string; encoded again only after the field changed, so saving a note
    // whose title or time changed does not escape its long body again.
    QByteArray jsonOf(TextField field) const;

signals:
    void titleChanged();
    void contentChanged();
    void richContentChanged();
    void transcriptionContentChanged();
    void aiSummaryContentChanged();
    void transcriptChanged();
    void updatedAtChanged();
    void hasTranscriptionChanged();
    void hasAISummaryChanged();
    // After any field change.
    void changed();

private:
    void fieldChanged();

    // A text and its JSON string form; valid while the text is the same shared string.
    struct EncodedText {
        QString text;
        QByteArray json;
    };
    const QString& textOf(TextField field) const;

    Fields m_f;
    mutable QByteArrayList m_cachedEncoding;
    mutable EncodedText m_encodedTexts[4];
};

using SessionPtr = QSharedPointer<Session>;
using SessionList = QList<SessionPtr>;

inline bool sameSession(const SessionPtr& a, const SessionPtr& b) {
    if (!a || !b)
        return !a && !b;
    return a->id() == b->id();
}

// The text as a JSON string value, quotes included, escaped as the stored form escapes it.
QByteArray jsonString(const QString& text);

// Date ↔ seconds since 2001-01-01 00:00:00 UTC, the stored date form.
double secondsSinceReferenceDate(const QDateTime& when);
QDateTime dateFromReferenceSeconds(double seconds);

// The stored JSON form of one note. "richContent" is written only when the codec serialises the
// body. encodeSessionInParts gives the same object as compact JSON in pieces. Reading fails (nothing, with a
// description in *error) on a missing required key or a value of the wrong type.
QJsonObject sessionToJson(const Session& session, const RichTextCodec& codec);
QByteArrayList encodeSessionInParts(const Session& session, const RichTextCodec& codec);
SessionPtr sessionFromJson(const QJsonObject& object, const RichTextCodec& codec, QString* error = nullptr);

// The whole stored value: a UTF-8 JSON array of note objects. Encoding reuses each note's cached
// encoding and refreshes it for notes that changed. Decoding fails as a whole when any note fails.
QByteArray encodeSessions(const SessionList& sessions, const RichTextCodec& codec);
// The same bytes as pieces to be concatenated (shared with the notes' cached encodings, so no
// copy of unchanged bodies is made).
QByteArrayList encodeSessionsInParts(const SessionList& sessions, const RichTextCodec& codec);
std::optional<SessionList> decodeSessions(const QByteArray& data, const RichTextCodec& codec,
                                          QString* error = nullptr);

} // namespace quorvel
