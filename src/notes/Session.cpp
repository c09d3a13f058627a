/*
 * Implements the note object and its stored JSON form. Each setter returns early when the value is
 * unchanged, otherwise emits the field's own signal and then fieldChanged, which drops the cached
 * encoding so that the next save rebuilds this note. Two writers produce the same keys:
 * sessionToJson builds a QJsonObject, and encodeSessionInParts emits compact JSON as a list of
 * byte pieces that reuse per-field JSON strings and the codec's base64. encodeSessionsInParts
 * joins those per-note pieces into an array. Reading checks required keys through Reader and keeps
 * an unreadable body or transcript verbatim, but one bad note fails the whole list.
 */
#include "notes/Session.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QTimeZone>

#include <algorithm>
#include <cmath>

namespace quorvel {
namespace {

// 2001-01-01T00:00:00Z in Unix seconds.
constexpr qint64 kReferenceDateUnixSeconds = 978307200;

} // namespace

Session::Session(const QString& title, const QString& content, const QString& transcriptionContent,
                 const QString& aiSummaryContent) {
    // One timestamp is taken for both fields, so a new note starts with createdAt exactly equal to
    // updatedAt.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    m_f.id = QUuid::createUuid();
    m_f.title = title;
    m_f.content = content;
    m_f.richContent = RichText::fromPlainText(content);
    m_f.transcriptionContent = transcriptionContent;
    m_f.aiSummaryContent = aiSummaryContent;
    m_f.createdAt = now;
    m_f.updatedAt = now;
    m_f.hasTranscription = !transcriptionContent.isEmpty();
    m_f.hasAISummary = !aiSummaryContent.isEmpty();
}

// Taken as given: nothing is derived or checked, and the unreadable fields are kept as the reader
// set them.
Session::Session(Fields fields)
    : m_f(std::move(fields)) {}

// Only the whole-note encoding is dropped; the per-field JSON in m_encodedTexts stays, because
// jsonOf checks it against the current string before using it.
void Session::fieldChanged() {
    m_cachedEncoding.clear();
    emit changed();
}

void Session::setTitle(const QString& title) {
    if (title == m_f.title)
        return;
    m_f.title = title;
    emit titleChanged();
    fieldChanged();
}

void Session::setContent(const QString& content) {
    if (content == m_f.content)
        return;
    m_f.content = content;
    emit contentChanged();
    fieldChanged();
}

// The JSON is stored even when the text is unchanged, paired with m_f.content after any
// assignment, so jsonOf takes it while that field still shares the same string data.
void Session::setContent(const QString& content, QByteArray contentJson) {
    const bool changed = content != m_f.content;
    if (changed)
        m_f.content = content;
    // Kept with the very string it encodes; a later change of the text makes it stale.
    if (!contentJson.isEmpty())
        m_encodedTexts[int(TextField::content)] = EncodedText{m_f.content, std::move(contentJson)};
    // An unchanged text emits nothing and keeps the cached encoding, though the field's stored
    // JSON has been replaced.
    if (!changed)
        return;
    emit contentChanged();
    fieldChanged();
}

// The last case breaks out to the final return, which also covers any value outside the enum.
const QString& Session::textOf(TextField field) const {
    switch (field) {
    case TextField::title:
        return m_f.title;
    case TextField::content:
        return m_f.content;
    case TextField::transcriptionContent:
        return m_f.transcriptionContent;
    case TextField::aiSummaryContent:
        break;
    }
    return m_f.aiSummaryContent;
}

QByteArray Session::jsonOf(TextField field) const {
    const QString& text = textOf(field);
    // One slot per field, indexed by the enum. The slot is mutable so that a const save can fill
    // it. An empty json marks a slot never filled, because jsonString returns at least the two
    // quotes. After setTitle only the title's data pointer changes, so only the title is escaped
    // again.
    EncodedText& cached = m_encodedTexts[int(field)];
    // Strings are shared on copy and copied on change: the same data means the same text.
    if (cached.json.isEmpty() || cached.text.constData() != text.constData() ||
        cached.text.size() != text.size())
        cached = EncodedText{text, jsonString(text)};
    return cached.json;
}

void Session::setRichContent(const RichText& richContent) {
    // Values are immutable, so the same backing document means nothing changed.
    if (richContent.isSameAs(m_f.richContent))
        return;
    m_f.richContent = richContent;
    // A new body replaces the kept unreadable text, so the new body is what gets written from now
    // on.
    m_f.unreadableRichContent.clear();
    emit richContentChanged();
    fieldChanged();
}

void Session::setTranscriptionContent(const QString& text) {
    if (text == m_f.transcriptionContent)
        return;
    m_f.transcriptionContent = text;
    emit transcriptionContentChanged();
    fieldChanged();
}

void Session::setAiSummaryContent(const QString& text) {
    if (text == m_f.aiSummaryContent)
        return;
    m_f.aiSummaryContent = text;
    emit aiSummaryContentChanged();
    fieldChanged();
}

void Session::setTranscript(const Transcript& transcript) {
    // An equal transcript still counts as a change while an unreadable one is kept; setting it
    // clears the kept value.
    if (transcript == m_f.transcript && m_f.unreadableTranscript.isEmpty())
        return;
    m_f.transcript = transcript;
    m_f.unreadableTranscript.clear();
    emit transcriptChanged();
    fieldChanged();
}

void Session::setUpdatedAt(const QDateTime& when) {
    if (when == m_f.updatedAt)
        return;
    m_f.updatedAt = when;
    emit updatedAtChanged();
    fieldChanged();
}

void Session::setHasTranscription(bool value) {
    if (value == m_f.hasTranscription)
        return;
    m_f.hasTranscription = value;
    emit hasTranscriptionChanged();
    fieldChanged();
}

void Session::setHasAISummary(bool value) {
    if (value == m_f.hasAISummary)
        return;
    m_f.hasAISummary = value;
    emit hasAISummaryChanged();
    fieldChanged();
}

// Goes through setUpdatedAt, so touching emits updatedAtChanged and invalidates the cached
// encoding like any edit.
void Session::touch() {
    setUpdatedAt(QDateTime::currentDateTimeUtc());
}

QString Session::canonicalIdString(const QUuid& id) {
    // The braces are dropped and the hex digits upper-cased, so the same id always gives the same
    // 36-character text.
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QString Session::idString() const {
    return canonicalIdString(m_f.id);
}

double secondsSinceReferenceDate(const QDateTime& when) {
    // The offset is subtracted in integer milliseconds before converting to double. Example: Unix
    // 978307201500 ms minus 978307200000 gives 1500, which becomes 1.5 seconds.
    return double(when.toMSecsSinceEpoch() - kReferenceDateUnixSeconds * 1000) / 1000.0;
}

QDateTime dateFromReferenceSeconds(double seconds) {
    // Any stored number is a date; out-of-range ones are clamped (converting them unclamped is
    // undefined) to about ±292 million years, far inside what QDateTime and the way back allow.
    constexpr double kLimitMsecs = 9.2e18;
    // Example: 1.5 seconds rounds to 1500 ms, plus 978307200000, which gives Unix 978307201500 ms.
    // The 9.2e18 bound stays below the qint64 maximum, so the cast is defined.
    const double msecs = std::clamp(std::round(seconds * 1000.0) + double(kReferenceDateUnixSeconds) * 1000.0,
                                    -kLimitMsecs, kLimitMsecs);
    return QDateTime::fromMSecsSinceEpoch(qint64(msecs), QTimeZone::utc());
}

QByteArray jsonString(const QString& text) {
    // The document writer's escaping, so the stored bytes do not depend on which path wrote them.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    // A one-element array serialises as ["…"]; dropping the first and last byte leaves the quoted,
    // escaped string. For example, the text a"b gives ["a\"b"] and then "a\"b".
    return array.sliced(1, array.size() - 2);
}

namespace {

// The same array trick for numbers, so they are formatted as QJsonDocument formats them; 1.5 gives
// [1.5] and then 1.5.
QByteArray jsonNumber(double value) {
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.sliced(1, array.size() - 2);
}

// The "richContent" value: kept unreadable text as it was, else the codec's base64.
std::optional<QByteArray> richContentValue(const Session& session, const RichTextCodec& codec) {
    // The kept text is written back as it was, never re-encoded. When the codec gives nothing, the
    // key is left out.
    if (!session.unreadableRichContent().isEmpty())
        return session.unreadableRichContent().toUtf8();
    return codec.encodeBase64(session.richContent());
}

// The "transcript" value as compact JSON; nothing for a note without one.
std::optional<QByteArray> transcriptValue(const Session& session) {
    // A kept unreadable value wins over the current transcript.
    if (!session.unreadableTranscript().isEmpty())
        return session.unreadableTranscript();
    if (session.transcript().isEmpty())
        return std::nullopt;
    return QJsonDocument(session.transcript().toJson()).toJson(QJsonDocument::Compact);
}

QJsonObject sessionToJsonWithoutBody(const Session& session) {
    QJsonObject object;
    object.insert(QStringLiteral("id"), session.idString());
    object.insert(QStringLiteral("title"), session.title());
    object.insert(QStringLiteral("content"), session.content());
    object.insert(QStringLiteral("transcriptionContent"), session.transcriptionContent());
    object.insert(QStringLiteral("aiSummaryContent"), session.aiSummaryContent());
    object.insert(QStringLiteral("createdAt"), secondsSinceReferenceDate(session.createdAt()));
    object.insert(QStringLiteral("updatedAt"), secondsSinceReferenceDate(session.updatedAt()));
    object.insert(QStringLiteral("hasTranscription"), session.hasTranscription());
    object.insert(QStringLiteral("hasAISummary"), session.hasAISummary());
    // The bytes are wrapped in brackets so that any kept value, even a bare number or string,
    // parses as an array and can be taken out as element 0.
    if (const std::optional<QByteArray> transcript = transcriptValue(session))
        object.insert(QStringLiteral("transcript"),
                      QJsonDocument::fromJson('[' + *transcript + ']').array().at(0));
    return object;
}

} // namespace

QJsonObject sessionToJson(const Session& session, const RichTextCodec& codec) {
    QJsonObject object = sessionToJsonWithoutBody(session);
    // Omitted when the codec yields no base64 and nothing unreadable is kept.
    if (const std::optional<QByteArray> rich = richContentValue(session, codec))
        object.insert(QStringLiteral("richContent"), QString::fromUtf8(*rich));
    return object;
}

QByteArrayList encodeSessionInParts(const Session& session, const RichTextCodec& codec) {
    // The same object sessionToJson gives, written piece by piece: long texts are shared pieces
    // encoded once per change. Keys in the order the document writer uses, after "richContent".
    using Field = Session::TextField;
    const auto flag = [](bool value) {
        return value ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
    };
    QByteArrayList parts;
    QByteArray head = QByteArrayLiteral("{");
    // There are three cases. Kept unreadable text is inlined as an escaped string. Base64 becomes
    // the pieces {"richContent":" and the body, and the next head then starts with the closing
    // quote and comma. With no body, the head stays { and there is no richContent key.
    if (!session.unreadableRichContent().isEmpty()) {
        head += "\"richContent\":" + jsonString(session.unreadableRichContent()) + ',';
    } else if (const std::optional<QByteArray> rich = codec.encodeBase64(session.richContent())) {
        // Base64 needs no JSON escaping, so the body is one shared piece.
        parts << QByteArrayLiteral("{\"richContent\":\"") << *rich;
        // Replaces the opening brace: the object was already opened in the piece before the body.
        head = QByteArrayLiteral("\",");
    }
    // The keys after richContent are in alphabetical order; the long texts are separate pieces
    // taken from the per-field cache.
    parts << head + "\"aiSummaryContent\":" << session.jsonOf(Field::aiSummaryContent)
          << QByteArrayLiteral(",\"content\":") << session.jsonOf(Field::content)
          << ",\"createdAt\":" + jsonNumber(secondsSinceReferenceDate(session.createdAt())) +
                 ",\"hasAISummary\":" + flag(session.hasAISummary()) +
                 ",\"hasTranscription\":" + flag(session.hasTranscription()) + ",\"id\":\"" +
                 session.idString().toLatin1() + "\",\"title\":"
          << session.jsonOf(Field::title);
    if (const std::optional<QByteArray> transcript = transcriptValue(session))
        parts << ",\"transcript\":" + *transcript;
    parts << QByteArrayLiteral(",\"transcriptionContent\":") << session.jsonOf(Field::transcriptionContent)
          << ",\"updatedAt\":" + jsonNumber(secondsSinceReferenceDate(session.updatedAt())) + '}';
    return parts;
}

namespace {

// problem holds the description of the last failed get. It is still empty whenever an optional key
// is checked, because every earlier failure returns at once.
struct Reader {
    const QJsonObject& object;
    QString problem;

    // Required keys must be present with the right type; optional ones may be absent or null.
    std::optional<QJsonValue> get(const char* key, QJsonValue::Type type, bool required) {
        const QJsonValue value = object.value(QLatin1String(key));
        // An optional key that is absent or null returns nothing and leaves problem empty; a
        // required null falls through to the type check below and counts as the wrong type.
        if (value.isUndefined() || (!required && value.isNull())) {
            if (required)
                problem = QStringLiteral("key \"%1\" not found").arg(QLatin1String(key));
            return std::nullopt;
        }
        // Every JSON number, integer or not, has the Double type.
        if (value.type() != type) {
            problem = QStringLiteral("key \"%1\" has the wrong type").arg(QLatin1String(key));
            return std::nullopt;
        }
        return value;
    }
};

} // namespace

SessionPtr sessionFromJson(const QJsonObject& object, const RichTextCodec& codec, QString* error) {
    Reader reader{object, {}};
    auto failed = [&]() -> SessionPtr {
        if (error)
            *error = reader.problem;
        return nullptr;
    };

    const auto id = reader.get("id", QJsonValue::String, true);
    if (!id)
        return failed();
    Session::Fields f;
    const QString idText = id->toString();
    f.id = QUuid::fromString(idText);
    // The nil UUID is a valid id but parses to the same null value as text that is no UUID.
    static const QString nilIdText = QStringLiteral("00000000-0000-0000-0000-000000000000");
    // QUuid::fromString also accepts other forms, such as a braced one of 38 characters; the
    // length check keeps only the bare 36-character form. Any text that parses to the null UUID
    // other than the all-zero text fails.
    if (idText.size() != 36 || (f.id.isNull() && idText != nilIdText)) {
        reader.problem = QStringLiteral("key \"id\" is not a UUID");
        return failed();
    }
    const auto title = reader.get("title", QJsonValue::String, true);
    if (!title)
        return failed();
    const auto content = reader.get("content", QJsonValue::String, true);
    if (!content)
        return failed();
    const auto createdAt = reader.get("createdAt", QJsonValue::Double, true);
    if (!createdAt)
        return failed();
    const auto updatedAt = reader.get("updatedAt", QJsonValue::Double, true);
    if (!updatedAt)
        return failed();
    f.title = title->toString();
    f.content = content->toString();
    // Any number converts to a date, so the timestamps cannot fail once their type is right.
    f.createdAt = dateFromReferenceSeconds(createdAt->toDouble());
    f.updatedAt = dateFromReferenceSeconds(updatedAt->toDouble());

    auto optionalValue = [&](const char* key, QJsonValue::Type type, bool& ok) {
        const auto value = reader.get(key, type, false);
        // ok becomes false only when get set a problem, which means the key was present with the
        // wrong type; absent or null is fine.
        ok = value.has_value() || reader.problem.isEmpty();
        return value;
    };
    bool ok = true;
    const auto rich = optionalValue("richContent", QJsonValue::String, ok);
    if (!ok)
        return failed();
    const auto transcription = optionalValue("transcriptionContent", QJsonValue::String, ok);
    if (!ok)
        return failed();
    const auto summary = optionalValue("aiSummaryContent", QJsonValue::String, ok);
    if (!ok)
        return failed();
    const auto hasTranscription = optionalValue("hasTranscription", QJsonValue::Bool, ok);
    if (!ok)
        return failed();
    const auto hasSummary = optionalValue("hasAISummary", QJsonValue::Bool, ok);
    if (!ok)
        return failed();

    f.transcriptionContent = transcription ? transcription->toString() : QString();
    f.aiSummaryContent = summary ? summary->toString() : QString();
    // An absent flag is derived from the text, as the new-note constructor does.
    f.hasTranscription = hasTranscription ? hasTranscription->toBool() : !f.transcriptionContent.isEmpty();
    f.hasAISummary = hasSummary ? hasSummary->toBool() : !f.aiSummaryContent.isEmpty();

    // An unreadable body falls back to the plain content; it never makes the note unreadable.
    std::optional<RichText> body;
    if (rich) {
        // Invalid base64 yields no value instead of partial bytes; characters outside Latin-1
        // become '?', which is not base64 and so also fails.
        const auto decoded = QByteArray::fromBase64Encoding(rich->toString().toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (decoded)
            body = codec.decode(*decoded);
    }
    f.richContent = body ? *body : RichText::fromPlainText(f.content);

    // Like the body, a transcript this build cannot read is kept as it was, never fatal.
    const QJsonValue transcript = object.value(QStringLiteral("transcript"));
    // The transcript bypasses Reader, so a value of any type is accepted.
    if (!transcript.isUndefined() && !transcript.isNull()) {
        // Unreadable values are kept as compact JSON. A scalar uses the array trick, so 42 gives
        // [42] and then 42.
        if (std::optional<Transcript> read = Transcript::fromJson(transcript))
            f.transcript = std::move(*read);
        else if (transcript.isObject())
            f.unreadableTranscript = QJsonDocument(transcript.toObject()).toJson(QJsonDocument::Compact);
        else if (transcript.isArray())
            f.unreadableTranscript = QJsonDocument(transcript.toArray()).toJson(QJsonDocument::Compact);
        else
            f.unreadableTranscript =
                QJsonDocument(QJsonArray{transcript}).toJson(QJsonDocument::Compact).sliced(1).chopped(1);
    }
    // Bad base64 and a codec that cannot decode end up here alike; the raw text is written back on
    // the next save.
    if (rich && !body)
        f.unreadableRichContent = rich->toString();
    return SessionPtr::create(std::move(f));
}

QByteArrayList encodeSessionsInParts(const SessionList& sessions, const RichTextCodec& codec) {
    static const QByteArray open("["), separator(","), close("]");
    QByteArrayList parts;
    parts.reserve(2 * sessions.size() + 1);
    parts.append(open);
    for (qsizetype i = 0; i < sessions.size(); ++i) {
        const Session& session = *sessions.at(i);
        // Only notes whose cache fieldChanged cleared are encoded again; setCachedEncoding is
        // const because the cache is mutable.
        if (session.cachedEncoding().isEmpty())
            session.setCachedEncoding(encodeSessionInParts(session, codec));
        if (i > 0)
            parts.append(separator);
        // Each of the note's pieces is appended in turn, sharing their data rather than copying
        // the bytes.
        parts.append(session.cachedEncoding());
    }
    parts.append(close);
    return parts;
}

QByteArray encodeSessions(const SessionList& sessions, const RichTextCodec& codec) {
    return encodeSessionsInParts(sessions, codec).join();
}

std::optional<SessionList> decodeSessions(const QByteArray& data, const RichTextCodec& codec,
                                          QString* error) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    // The message carries Qt's error text and the byte offset where parsing stopped.
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = QStringLiteral("The data is not valid JSON (%1 at offset %2).")
                         .arg(parseError.errorString())
                         .arg(parseError.offset);
        return std::nullopt;
    }
    if (!document.isArray()) {
        if (error)
            *error = QStringLiteral("Expected an array of notes.");
        return std::nullopt;
    }
    const QJsonArray array = document.array();
    SessionList sessions;
    sessions.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QJsonValue value = array.at(i);
        // Used when the element is not an object; sessionFromJson overwrites it on its own
        // failures. For example, [{…}, 5] fails with "Note 1 cannot be read: not an object."
        QString problem = QStringLiteral("not an object");
        SessionPtr session = value.isObject() ? sessionFromJson(value.toObject(), codec, &problem) : nullptr;
        if (!session) {
            if (error)
                *error = QStringLiteral("Note %1 cannot be read: %2.").arg(i).arg(problem);
            // The first bad note aborts the whole list, and the notes read so far are discarded.
            return std::nullopt;
        }
        sessions.append(session);
    }
    return sessions;
}

} // namespace quorvel
