// The backend's JSON rules: key case both ways, ISO 8601 dates, record fields, the lenient envelope.
#include "backend/JsonConventions.h"
#include "backend/ApiEnvelope.h"
#include "support/Printers.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

using namespace quorvel;

namespace {

// A small record decoded through JsonFields: one required text, one optional text and one optional
// date.
struct Payload {
    QString translatedText;
    std::optional<QString> detectedSourceLanguage;
    std::optional<QDateTime> createdAt;

    // Every field is read before finish, which then yields either the payload or a decoding error
    // whose description the failure table below checks.
    static BackendResult<Payload> fromJson(const QJsonValue& value) {
        JsonFields fields(value);
        Payload payload{fields.text("translatedText"), fields.optionalText("detectedSourceLanguage"),
                        fields.optionalDate("createdAt")};
        return fields.finish(std::move(payload));
    }
};

// Array documents become array values and everything else an object; for text that does not parse,
// QJsonDocument::object() gives an empty object.
QJsonValue parse(const char* json) {
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json));
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

} // namespace

// Each pair is checked both ways, so these keys round-trip exactly between the two cases.
TEST(JsonKeys, CamelAndSnakeCase) {
    const struct {
        const char* camel;
        const char* snake;
    } cases[] = {
        {"targetLanguage", "target_language"},
        {"buildNumber", "build_number"},
        {"isUpdateAvailable", "is_update_available"},
        {"detectedSourceLanguage", "detected_source_language"},
        {"text", "text"},
        {"code", "code"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toSnakeCase(QString::fromLatin1(c.camel)), QString::fromLatin1(c.snake)) << c.camel;
        EXPECT_EQ(toCamelCase(QString::fromLatin1(c.snake)), QString::fromLatin1(c.camel)) << c.snake;
    }
    // Already snake case, acronyms, digits, and underscores at the edges.
    EXPECT_EQ(toSnakeCase(QStringLiteral("already_snake")), QStringLiteral("already_snake"));
    // A run of capitals such as "URL" becomes one lowercase word, and a digit stays with the word
    // before it: "field1Name" gives "field1_name".
    EXPECT_EQ(toSnakeCase(QStringLiteral("myURLProperty")), QStringLiteral("my_url_property"));
    EXPECT_EQ(toSnakeCase(QStringLiteral("field1Name")), QStringLiteral("field1_name"));
    // Underscores at either end are kept as they are; only the letter after an inner underscore is
    // capitalised.
    EXPECT_EQ(toCamelCase(QStringLiteral("_private_key_")), QStringLiteral("_privateKey_"));
    // Capitals after an underscore are lowered except the first, so "user_ID" becomes "userId" and
    // not "userID".
    EXPECT_EQ(toCamelCase(QStringLiteral("user_ID")), QStringLiteral("userId"));
    // A key made only of underscores has no word to join and is returned unchanged.
    EXPECT_EQ(toCamelCase(QStringLiteral("__")), QStringLiteral("__"));
}

// Keys of objects nested inside arrays inside objects are converted too, values are left alone,
// and converting back restores the parsed original.
TEST(JsonKeys, ConvertedAtEveryDepth) {
    const QJsonValue snake = withSnakeCaseKeys(parse(R"({"outerKey": {"innerKey": [{"deepKey": 1}]}})"));
    EXPECT_EQ(QJsonDocument(snake.toObject()).toJson(QJsonDocument::Compact),
              QByteArray(R"({"outer_key":{"inner_key":[{"deep_key":1}]}})"));
    EXPECT_EQ(withCamelCaseKeys(snake), parse(R"({"outerKey": {"innerKey": [{"deepKey": 1}]}})"));
}

// Fractions of any length are read as milliseconds (".5" is 500 ms) and offsets are moved to UTC;
// a date without time, a time without zone, a 30th of February, hour 25 and empty text all give
// nullopt.
TEST(JsonDates, ReadWithAndWithoutFractionsAndOffsets) {
    const QDateTime noon = QDateTime(QDate(2024, 5, 1), QTime(12, 30, 45), Qt::UTC);
    const struct {
        const char* text;
        std::optional<QDateTime> expected;
    } cases[] = {
        {"2024-05-01T12:30:45Z", noon},
        {"2024-05-01T12:30:45.123Z", noon.addMSecs(123)},
        {"2024-05-01T12:30:45.5Z", noon.addMSecs(500)},
        {"2024-05-01T14:30:45+02:00", noon},
        {"2024-05-01T07:30:45.000-05:00", noon},
        {"2024-05-01", std::nullopt},
        {"2024-05-01T12:30:45", std::nullopt},
        {"2024-02-30T12:30:45Z", std::nullopt},
        {"2024-05-01T25:30:45Z", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<QDateTime> parsed = parseIsoDate(QString::fromLatin1(c.text));
        // ASSERT here ends the test on a mismatch, so *parsed below is only read when a value was
        // expected and found.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
        if (c.expected) {
            EXPECT_EQ(*parsed, *c.expected) << c.text;
        }
    }
}

// Output is always UTC with three fraction digits: 14:30:45.123 at +02:00 becomes
// "2024-05-01T12:30:45.123Z".
TEST(JsonDates, WrittenInUtcWithMilliseconds) {
    const QDateTime local(QDate(2024, 5, 1), QTime(14, 30, 45, 123), Qt::OffsetFromUTC, 2 * 3600);
    EXPECT_EQ(formatIsoDate(local), QStringLiteral("2024-05-01T12:30:45.123Z"));
    // Parsing the formatted text gives back the same instant in UTC.
    EXPECT_EQ(parseIsoDate(formatIsoDate(local)), local.toUTC());
}

// An explicit null counts as missing, a number where text is wanted is its own error, a bad date
// names the text, and a top-level array is rejected.
TEST(JsonFields, RequiredOptionalAndBadDates) {
    BackendResult<Payload> ok =
        Payload::fromJson(parse(R"({"translatedText": "hola", "createdAt": "2024-05-01T12:30:45Z"})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->translatedText, QStringLiteral("hola"));
    EXPECT_EQ(ok->detectedSourceLanguage, std::nullopt);
    ASSERT_TRUE(ok->createdAt);

    const struct {
        const char* json;
        const char* description;
    } failures[] = {
        {R"({"createdAt": "2024-05-01T12:30:45Z"})", "Missing value for key 'translatedText'"},
        {R"({"translatedText": null})", "Missing value for key 'translatedText'"},
        {R"({"translatedText": 5})", "Expected text for key 'translatedText'"},
        {R"({"translatedText": "x", "detectedSourceLanguage": 3})",
         "Expected text for key 'detectedSourceLanguage'"},
        {R"({"translatedText": "x", "createdAt": "2024-05-01"})", "Invalid ISO8601 date: 2024-05-01"},
        {R"([1, 2])", "Expected a JSON object"},
    };
    for (const auto& f : failures) {
        const BackendResult<Payload> decoded = Payload::fromJson(parse(f.json));
        ASSERT_FALSE(decoded) << f.json;
        EXPECT_EQ(decoded.error().kind, BackendError::Kind::decoding);
        EXPECT_EQ(decoded.error().description, QString::fromLatin1(f.description)) << f.json;
    }
}

// Only a non-object top level fails the envelope; a code that is not an integral number (a string,
// 200.5, null or absent) reads as -1 while 200.0 reads as 200, a message that is not text reads as
// none, and data that does not decode as a Payload reads as none without failing the rest.
TEST(ApiEnvelopeReading, LenientExceptForTheOuterShape) {
    const struct {
        const char* json;
        qint64 code;
        std::optional<QString> message;
        std::optional<QString> translated;
    } cases[] = {
        {R"({"code": 200, "message": "ok", "data": {"translatedText": "hola"}})", 200, QStringLiteral("ok"),
         QStringLiteral("hola")},
        {R"({"code": "200", "message": "ok", "data": {"translatedText": "hola"}})", -1, QStringLiteral("ok"),
         QStringLiteral("hola")},
        {R"({"code": 200.0, "data": {"translatedText": "hola"}})", 200, std::nullopt, QStringLiteral("hola")},
        {R"({"code": 200.5})", -1, std::nullopt, std::nullopt},
        {R"({"code": null, "message": null, "data": null})", -1, std::nullopt, std::nullopt},
        {R"({})", -1, std::nullopt, std::nullopt},
        {R"({"code": 200, "message": 7, "data": {"translatedText": 42}})", 200, std::nullopt, std::nullopt},
        {R"({"code": 200, "data": ["hola"]})", 200, std::nullopt, std::nullopt},
        {R"({"code": 200, "data": {}})", 200, std::nullopt, std::nullopt},
        {R"({"code": 429, "message": "Please wait 1 second"})", 429, QStringLiteral("Please wait 1 second"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        const BackendResult<ApiEnvelope<Payload>> envelope = ApiEnvelope<Payload>::fromJson(parse(c.json));
        ASSERT_TRUE(envelope) << c.json;
        EXPECT_EQ(envelope->code, c.code) << c.json;
        EXPECT_EQ(envelope->message, c.message) << c.json;
        EXPECT_EQ(envelope->data.has_value(), c.translated.has_value()) << c.json;
        if (envelope->data && c.translated) {
            EXPECT_EQ(envelope->data->translatedText, *c.translated) << c.json;
        }
    }
    // An array at the top level is the one envelope shape that fails, with a decoding error.
    const BackendResult<ApiEnvelope<Payload>> array = ApiEnvelope<Payload>::fromJson(parse("[1]"));
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error().kind, BackendError::Kind::decoding);
}

TEST(ApiEnvelopeReading, WrittenWithCodeAlwaysAndTheRestWhenPresent) {
    ApiEnvelope<QJsonValue> envelope;
    // A default envelope writes code -1 and leaves out message and data while they are unset.
    EXPECT_EQ(envelope.toJson(), parse(R"({"code": -1})").toObject());
    envelope.code = 200;
    envelope.message = QStringLiteral("ok");
    envelope.data = QJsonValue(QStringLiteral("x"));
    EXPECT_EQ(envelope.toJson(), parse(R"({"code": 200, "message": "ok", "data": "x"})").toObject());
}

// Only timeouts, host lookup and connect failures, lost connections and no internet count as
// connectivity failures; cancellation, bad URLs and TLS failures do not.
TEST(BackendErrors, ConnectivityFailuresAreTheNetworkOnes) {
    const struct {
        BackendError error;
        bool connectivity;
    } cases[] = {
        {BackendError::url(UrlErrorCode::timedOut, {}), true},
        {BackendError::url(UrlErrorCode::cannotFindHost, {}), true},
        {BackendError::url(UrlErrorCode::cannotConnectToHost, {}), true},
        {BackendError::url(UrlErrorCode::networkConnectionLost, {}), true},
        {BackendError::url(UrlErrorCode::notConnectedToInternet, {}), true},
        {BackendError::url(UrlErrorCode::cancelled, {}), false},
        {BackendError::url(UrlErrorCode::badUrl, {}), false},
        {BackendError::url(UrlErrorCode::secureConnectionFailed, {}), false},
        {BackendError::http(int(UrlErrorCode::timedOut), {}), false},
        {BackendError::decoding({}), false},
    };
    // An HTTP error carrying the same number as timedOut is not one either, so the check depends
    // on the error's kind, not only on its code.
    for (const auto& c : cases)
        EXPECT_EQ(c.error.isConnectivityFailure(), c.connectivity) << c.error.code;
    EXPECT_EQ(BackendError::http(404, {}).domain, QStringLiteral("HTTP"));
}
