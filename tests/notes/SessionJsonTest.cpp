/*
 * Checks the JSON form of notes, both for single notes (sessionToJson, sessionFromJson) and for
 * whole arrays (encodeSessions, decodeSessions). It covers exact round trips, the key set and
 * number forms written, defaults and strictness when reading, and how a RichTextCodec carries or
 * skips the formatted body. Dates are stored as seconds from 2001-01-01 UTC: 0 reads as
 * 2001-01-01T00:00:00Z and 694224000 as 2023-01-01. Ids are written in upper case. Other tests
 * check that cached or piece-wise encodings (encodeSessionInParts, content JSON prepared with
 * jsonString) always match the note's current fields.
 */
#include "notes/RtfdCodec.h"
#include "notes/Session.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTextDocument>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <functional>

using namespace quorvel;

namespace {

// Converts to UTC so comparisons match the UTC dates that decoding produces.
QDateTime utc(const char* iso) {
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs).toTimeZone(QTimeZone::utc());
}

// Fills every field with quotes, non-ASCII text, emoji and millisecond dates. hasTranscription is
// false while transcription text exists, so a reader that recomputed the flag from the text would
// fail the round trip.
SessionPtr richNote() {
    Session::Fields f;
    f.id = QUuid::fromString(QStringLiteral("6f1c2a9e-8b3d-4e7f-9a10-b2c3d4e5f607"));
    f.title = QStringLiteral("Weekly sync \"Q3\"");
    f.content = QStringLiteral("Line one\nLine two — ünïcödé 中文 🎙");
    f.richContent = RichText::fromPlainText(f.content);
    f.transcriptionContent = QStringLiteral("Tom &amp; Jerry");
    f.aiSummaryContent = QStringLiteral("# Summary\n- item");
    f.createdAt = utc("2024-03-01T09:30:15.250Z");
    f.updatedAt = utc("2024-03-02T18:00:00.001Z");
    f.hasTranscription = false; // deliberately disagrees with the text
    f.hasAISummary = true;
    return SessionPtr::create(std::move(f));
}

// Rich bodies are compared by their plain text.
void expectSameFields(const Session& a, const Session& b) {
    EXPECT_EQ(a.id(), b.id());
    EXPECT_EQ(a.title(), b.title());
    EXPECT_EQ(a.content(), b.content());
    EXPECT_EQ(a.richContent().toPlainText(), b.richContent().toPlainText());
    EXPECT_EQ(a.transcriptionContent(), b.transcriptionContent());
    EXPECT_EQ(a.aiSummaryContent(), b.aiSummaryContent());
    EXPECT_EQ(a.createdAt(), b.createdAt());
    EXPECT_EQ(a.updatedAt(), b.updatedAt());
    EXPECT_EQ(a.hasTranscription(), b.hasTranscription());
    EXPECT_EQ(a.hasAISummary(), b.hasAISummary());
}

// Holds a fully filled note and a default one. Re-encoding the decoded list must reproduce the
// same bytes, so encoding is deterministic.
TEST(SessionJson, RoundTripKeepsEveryFieldAndBytes) {
    const NullRichTextCodec codec;
    const SessionList notes{richNote(), SessionPtr::create()};
    const QByteArray encoded = encodeSessions(notes, codec);
    QString error;
    const auto decoded = decodeSessions(encoded, codec, &error);
    ASSERT_TRUE(decoded.has_value()) << error.toStdString();
    ASSERT_EQ(decoded->size(), 2);
    expectSameFields(*notes[0], *decoded->at(0));
    expectSameFields(*notes[1], *decoded->at(1));
    EXPECT_EQ(encodeSessions(*decoded, codec), encoded);
}

TEST(SessionJson, WritesTheDesktopForm) {
    const QJsonObject object = sessionToJson(*richNote(), NullRichTextCodec());
    EXPECT_EQ(object.value("id").toString(), QStringLiteral("6F1C2A9E-8B3D-4E7F-9A10-B2C3D4E5F607"));
    // 2024-03-01T09:30:15.250Z is 730978215.25 seconds after 2001-01-01 UTC, with milliseconds
    // kept as the fraction.
    EXPECT_DOUBLE_EQ(object.value("createdAt").toDouble(), 730978215.25);
    // With NullRichTextCodec there is no richContent key, and the body travels only in "content".
    EXPECT_FALSE(object.contains("richContent")); // no codec yet: body only as "content"
    QStringList keys = object.keys();
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"aiSummaryContent", "content", "createdAt", "hasAISummary",
                                 "hasTranscription", "id", "title", "transcriptionContent", "updatedAt"}));
    EXPECT_FALSE(object.value("hasTranscription").toBool());
}

// Reads hand-written values that use unknown keys, missing optional fields, zero and negative
// dates, and an undecodable richContent.
TEST(SessionJson, ReadsHandWrittenDesktopValueWithDefaults) {
    const QByteArray stored = R"([
      {"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","title":"Lecture","content":"Body text",
       "createdAt":694224000,"updatedAt":694310400.5,"someFutureKey":{"x":1}},
      {"id":"A1B2C3D4-0000-4000-8000-000000000001","title":"","content":"",
       "createdAt":0,"updatedAt":-1.5,"transcriptionContent":"kept","hasTranscription":false,
       "aiSummaryContent":"sum","richContent":"not base64 data!"}
    ])";
    QString error;
    const auto notes = decodeSessions(stored, NullRichTextCodec(), &error);
    ASSERT_TRUE(notes.has_value()) << error.toStdString();
    ASSERT_EQ(notes->size(), 2);

    const Session& first = *notes->at(0);
    EXPECT_EQ(first.idString(), QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    // With no richContent key, the rich body is built from the plain content.
    EXPECT_EQ(first.richContent().toPlainText(), QStringLiteral("Body text"));
    EXPECT_TRUE(first.transcriptionContent().isEmpty());
    EXPECT_TRUE(first.aiSummaryContent().isEmpty());
    EXPECT_FALSE(first.hasTranscription());
    EXPECT_FALSE(first.hasAISummary());
    // 694224000 s is 8035 days, which is 22 years including five leap days, after 2001-01-01. The
    // extra 86400.5 in updatedAt is one day and 0.5 s.
    EXPECT_EQ(first.createdAt(), utc("2023-01-01T00:00:00.000Z"));
    EXPECT_EQ(first.updatedAt(), utc("2023-01-02T00:00:00.500Z"));

    const Session& second = *notes->at(1);
    EXPECT_EQ(second.createdAt(), utc("2001-01-01T00:00:00.000Z"));
    // -1.5 reads as 1.5 s before the 2001-01-01 reference.
    EXPECT_EQ(second.updatedAt(), utc("2000-12-31T23:59:58.500Z"));
    EXPECT_FALSE(second.hasTranscription()); // stored flag wins over the text
    EXPECT_TRUE(second.hasAISummary());      // missing flag follows the text
    // The bad richContent is ignored, and because content is empty, the fallback body is empty
    // too.
    EXPECT_TRUE(second.richContent().isEmpty());
}

// Each case has one fault. The whole array must then fail to decode and leave a non-empty error,
// never a partial list.
TEST(SessionJson, OneBadNoteMakesTheArrayUnreadable) {
    const QByteArray good =
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","title":"t","content":"c","createdAt":1,"updatedAt":2})";
    const struct {
        const char* name;
        QByteArray value;
    } cases[] = {
        {"missing updatedAt",
         R"([)" + good +
             R"(,{"id":"A1B2C3D4-0000-4000-8000-000000000001","title":"t","content":"c","createdAt":1}])"},
        {"title not text",
         R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","title":5,"content":"c","createdAt":1,"updatedAt":2}])"},
        {"date as text",
         R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","title":"t","content":"c","createdAt":"2024-01-01","updatedAt":2}])"},
        {"id not a UUID", R"([{"id":"note-1","title":"t","content":"c","createdAt":1,"updatedAt":2}])"},
        {"flag as text",
         R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","title":"t","content":"c","createdAt":1,"updatedAt":2,"hasTranscription":"yes"}])"},
        {"element not an object", "[" + good + ",42]"},
        {"not an array", good},
        {"not JSON", "[" + good},
    };
    for (const auto& c : cases) {
        QString error;
        EXPECT_FALSE(decodeSessions(c.value, NullRichTextCodec(), &error).has_value()) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
    }
}

// Every UUID spelling and any finite date must decode to a valid note and survive being written
// back.
TEST(SessionJson, ReadsEveryUuidFormAndAnyStoredDate) {
    const struct {
        const char* name;
        const char* id;
        const char* expectedId;
        double createdAt;
        bool farFuture; // otherwise far past
    } cases[] = {
        {"nil id", "00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000", 1e300,
         true},
        {"lower-case id", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
         -1e300, false},
        {"beyond 64-bit milliseconds", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
         "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", 1e17, true},
    };
    const NullRichTextCodec codec;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject object{
            {"id", c.id}, {"title", "t"}, {"content", "c"}, {"createdAt", c.createdAt}, {"updatedAt", 0.0}};
        QString error;
        const SessionPtr note = sessionFromJson(object, codec, &error);
        ASSERT_TRUE(note) << error.toStdString();
        EXPECT_EQ(note->idString(), QString::fromLatin1(c.expectedId));
        ASSERT_TRUE(note->createdAt().isValid());
        if (c.farFuture)
            EXPECT_GT(note->createdAt(), utc("9999-01-01T00:00:00.000Z"));
        else
            EXPECT_LT(note->createdAt(), utc("0001-01-01T00:00:00.000Z"));
        // Written back, the note reads as the same note again.
        const SessionPtr again = sessionFromJson(sessionToJson(*note, codec), codec);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->id(), note->id());
        EXPECT_EQ(again->createdAt(), note->createdAt());
    }
}

// A body this build cannot read must survive saves of the note until the user replaces it.
TEST(SessionJson, UnreadableBodyIsWrittenBackUntilReplaced) {
    // Bytes the null codec cannot decode, stored as base64 as the format requires.
    const QString storedBody = QString::fromLatin1(QByteArray("rtfd\0attachments").toBase64());
    const QJsonObject object{{"id", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
                             {"title", "t"},
                             {"content", "plain words"},
                             {"richContent", storedBody},
                             {"createdAt", 1.0},
                             {"updatedAt", 2.0}};
    const NullRichTextCodec codec;
    const SessionPtr note = sessionFromJson(object, codec);
    ASSERT_TRUE(note);
    // The note shows the plain content in place of the unreadable body.
    EXPECT_EQ(note->richContent().toPlainText(), QStringLiteral("plain words"));

    note->setTitle(QStringLiteral("renamed"));
    note->touch();
    QJsonObject written = sessionToJson(*note, codec);
    // A title change must write the stored body back unchanged.
    EXPECT_EQ(written.value("richContent").toString(), storedBody);
    EXPECT_EQ(written.value("title").toString(), QStringLiteral("renamed"));

    // Once the body is replaced, the old unreadable body is gone. The null codec then writes no
    // richContent key.
    note->setRichContent(RichText::fromPlainText(QStringLiteral("new body")));
    note->setContent(QStringLiteral("new body"));
    written = sessionToJson(*note, codec);
    EXPECT_FALSE(written.contains("richContent"));
    EXPECT_EQ(written.value("content").toString(), QStringLiteral("new body"));
}

// A codec that keeps the body as HTML shows how a real one plugs in.
class HtmlCodec : public RichTextCodec {
public:
    // Returns nothing for an empty body, so no richContent key is written for it.
    std::optional<QByteArray> encode(const RichText& text) const override {
        if (text.isEmpty())
            return std::nullopt;
        return text.document()->toHtml().toUtf8();
    }
    std::optional<RichText> decode(const QByteArray& data) const override {
        // Only data that starts with the HTML doctype, which toHtml output begins with, is
        // accepted. Anything else is treated as unreadable.
        if (!data.startsWith("<!DOCTYPE"))
            return std::nullopt;
        auto document = std::make_unique<QTextDocument>();
        document->setHtml(QString::fromUtf8(data));
        return RichText(std::move(document));
    }
};

TEST(SessionJson, CodecCarriesTheBodyAndBadBodiesFallBackToContent) {
    const HtmlCodec codec;
    auto note = SessionPtr::create(QStringLiteral("t"), QStringLiteral("plain"));
    auto document = std::make_unique<QTextDocument>();
    document->setHtml(QStringLiteral("<b>formatted</b> body"));
    note->setRichContent(RichText(std::move(document)));
    const QJsonObject object = sessionToJson(*note, codec);
    ASSERT_TRUE(object.contains("richContent"));
    auto decoded = sessionFromJson(object, codec);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->richContent().toPlainText(), QStringLiteral("formatted body"));

    // An unreadable body, here "garbage", falls back to the note's plain content "plain".
    QJsonObject unreadable = object;
    unreadable.insert("richContent", QString::fromLatin1(QByteArray("garbage").toBase64()));
    decoded = sessionFromJson(unreadable, codec);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->richContent().toPlainText(), QStringLiteral("plain"));
}

// A stale cached encoding would silently drop an edit from the next save.
TEST(SessionJson, EveryFieldChangeReachesTheNextEncoding) {
    const struct {
        const char* name;
        std::function<void(Session&)> change;
        std::function<bool(const Session&)> check;
    } cases[] = {
        {"title", [](Session& s) { s.setTitle("T2"); }, [](const Session& s) { return s.title() == "T2"; }},
        {"content", [](Session& s) { s.setContent("C2"); },
         [](const Session& s) { return s.content() == "C2"; }},
        {"transcription", [](Session& s) { s.setTranscriptionContent("X2"); },
         [](const Session& s) { return s.transcriptionContent() == "X2"; }},
        {"summary", [](Session& s) { s.setAiSummaryContent("S2"); },
         [](const Session& s) { return s.aiSummaryContent() == "S2"; }},
        {"updatedAt", [](Session& s) { s.setUpdatedAt(utc("2030-01-01T00:00:00.000Z")); },
         [](const Session& s) { return s.updatedAt() == utc("2030-01-01T00:00:00.000Z"); }},
        {"hasTranscription", [](Session& s) { s.setHasTranscription(true); },
         [](const Session& s) { return s.hasTranscription(); }},
        {"hasAISummary", [](Session& s) { s.setHasAISummary(false); },
         [](const Session& s) { return !s.hasAISummary(); }},
    };
    const NullRichTextCodec codec;
    for (const auto& c : cases) {
        const SessionList notes{SessionPtr::create(), richNote()};
        // This first encoding fills any cached encodings before the change. The second encoding
        // must not reuse stale ones.
        encodeSessions(notes, codec);
        c.change(*notes[1]);
        const auto decoded = decodeSessions(encodeSessions(notes, codec), codec);
        ASSERT_TRUE(decoded.has_value()) << c.name;
        EXPECT_TRUE(c.check(*decoded->at(1))) << c.name;
    }
}

// Saves write each note piece by piece (long texts encoded once per change); what they write must
// be the very object the document writer gives, whatever the texts hold.
TEST(SessionJson, PieceWiseEncodingIsTheWholeObject) {
    // The texts cover JSON escapes, control characters, U+2028 and U+2029, characters outside the
    // BMP, a lone surrogate, and right-to-left script.
    const QString texts[] = {
        QString(),
        QStringLiteral("quote \" backslash \\ slash /"),
        QStringLiteral("controls \x01\x1f\t\r\n and \u2028\u2029 separators"),
        QStringLiteral("non-BMP 🎙 𝄞 and a lone surrogate ") + QChar(0xd800),
        QStringLiteral("ünïcödé 中文 שלום"),
    };
    const NullRichTextCodec nullCodec;
    const RtfdCodec rtfd;
    for (const RichTextCodec* codec :
         {static_cast<const RichTextCodec*>(&nullCodec), static_cast<const RichTextCodec*>(&rtfd)}) {
        for (const QString& text : texts) {
            SCOPED_TRACE(text.toStdString());
            const SessionPtr note = richNote();
            note->setTitle(text);
            note->setContent(text + QStringLiteral(" body"));
            note->setTranscriptionContent(text);
            note->setAiSummaryContent(text);
            note->setRichContent(RichText::fromPlainText(text));
            // The joined pieces must parse as JSON and equal, key for key, the object
            // sessionToJson builds. This is checked for both codecs.
            const QByteArray written = encodeSessionInParts(*note, *codec).join();
            QJsonParseError error;
            const QJsonDocument parsed = QJsonDocument::fromJson(written, &error);
            ASSERT_EQ(error.error, QJsonParseError::NoError) << written.left(200).toStdString();
            EXPECT_EQ(parsed.object(), sessionToJson(*note, *codec));
        }
    }
}

// The commit hands over the body text's JSON made on a worker; it is used only while it is the
// JSON of the text the note holds.
TEST(SessionJson, PreparedContentJsonIsUsedOnlyForItsOwnText) {
    const NullRichTextCodec codec;
    const SessionPtr note = richNote();
    const QString body = QStringLiteral("typed \"body\"");
    // Hands over the body text together with its JSON made beforehand. jsonOf must return exactly
    // that string.
    note->setContent(body, jsonString(body));
    EXPECT_EQ(note->jsonOf(Session::TextField::content), QByteArray(R"("typed \"body\"")"));
    // Setting content without JSON must discard the prepared JSON, or the save would still write
    // the old body.
    note->setContent(QStringLiteral("edited later"));
    const auto decoded = decodeSessions(encodeSessions({note}, codec), codec);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->at(0)->content(), QStringLiteral("edited later"));
}

TEST(SessionJson, NewNoteHasFreshIdAndMatchingDates) {
    const Session a;
    // The third constructor argument is non-empty here, which sets hasTranscription.
    const Session b(QString(), QString(), QStringLiteral("t"));
    EXPECT_NE(a.id(), b.id());
    EXPECT_EQ(a.createdAt(), a.updatedAt());
    EXPECT_FALSE(a.hasTranscription());
    EXPECT_TRUE(b.hasTranscription());
    EXPECT_EQ(a.idString(), a.idString().toUpper());
    // 36 characters is the hyphenated 8-4-4-4-12 form, with no braces.
    EXPECT_EQ(a.idString().size(), 36);
}

} // namespace
