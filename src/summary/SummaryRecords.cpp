/*
 * Builds the prompt and body of a summary generate call, reads its JSON answer strictly, and turns
 * what a server returns into short texts for alerts. decode parses the body and then checks
 * "code", "message" and "data" in that order. It stops at the first problem and reports it through
 * refuse, which fills the optional error text. shortServerText folds white space and cuts to
 * kServerTextLimit characters, and refusedBodyDescription passes it only bodies that decode as
 * UTF-8.
 */
#include "summary/SummaryRecords.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringDecoder>

#include <cmath>
#include <limits>

namespace quorvel {

QString summaryPrompt(const QString& transcriptionContent) {
    return QStringLiteral(
               "Please generate a concise summary of the following transcription content, including "
               "main points and key information. Use clear and concise language to summarize and "
               "highlight important content. IMPORTANT: You must respond in the same language as the "
               "transcript content.\n\nTranscript:\n") +
           transcriptionContent;
}

QJsonObject BackendGenBody::toJson() const {
    // The "maxOutputTokens" key is left out entirely when no limit is set, rather than sent as
    // null.
    QJsonObject object{{QStringLiteral("prompt"), prompt}, {QStringLiteral("stream"), stream}};
    if (maxOutputTokens)
        object.insert(QStringLiteral("maxOutputTokens"), double(*maxOutputTokens));
    return object;
}

namespace {

// A JSON number that is a whole value within int's range; the strict reader accepts nothing else.
std::optional<int> integerOf(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Only whole finite values inside int's range pass. For example, 3.0 gives 3, while 3.5, NaN
    // and 1e10 all give none.
    if (!std::isfinite(number) || number != std::trunc(number) ||
        number < double(std::numeric_limits<int>::min()) || number > double(std::numeric_limits<int>::max()))
        return std::nullopt;
    return int(number);
}

// The reason is written only when the caller passed somewhere to put it. The result is always
// empty, so each check can simply return this call.
std::optional<GenerateResponse> refuse(QString* error, const QString& why) {
    if (error)
        *error = why;
    return std::nullopt;
}

} // namespace

std::optional<GenerateResponse> GenerateResponse::decode(const QByteArray& body, QString* error) {
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parse);
    if (parse.error != QJsonParseError::NoError)
        return refuse(error, QStringLiteral("not JSON (%1)").arg(parse.errorString()));
    if (!document.isObject())
        return refuse(error, QStringLiteral("not a JSON object"));
    const QJsonObject object = document.object();

    GenerateResponse response;
    const QJsonValue code = object.value(QStringLiteral("code"));
    // Absent and null are treated alike. A numeric text such as "200" gets past this check but
    // fails the integer check below.
    if (code.isUndefined() || code.isNull())
        return refuse(error, QStringLiteral("\"code\" is missing"));
    const std::optional<int> number = integerOf(code);
    if (!number)
        return refuse(error, QStringLiteral("\"code\" is not an integer"));
    response.code = *number;

    const QJsonValue message = object.value(QStringLiteral("message"));
    if (message.isUndefined() || message.isNull())
        return refuse(error, QStringLiteral("\"message\" is missing"));
    if (!message.isString())
        return refuse(error, QStringLiteral("\"message\" is not a text"));
    response.message = message.toString();

    const QJsonValue data = object.value(QStringLiteral("data"));
    // Without "data", the answer is still valid and response.data stays unset. With an empty
    // object, for example {"code":0,"message":"ok","data":{}}, data is set and its text stays
    // none.
    if (data.isUndefined() || data.isNull())
        return response;
    if (!data.isObject())
        return refuse(error, QStringLiteral("\"data\" is not an object"));
    DataField field;
    const QJsonValue text = data.toObject().value(QStringLiteral("text"));
    if (!text.isUndefined() && !text.isNull()) {
        if (!text.isString())
            return refuse(error, QStringLiteral("\"data.text\" is not a text"));
        field.text = text.toString();
    }
    response.data = field;
    return response;
}

BackendError summaryBackendError(int code, const QString& description) {
    BackendError error;
    error.kind = BackendError::Kind::http;
    error.domain = QString::fromLatin1(kBackendErrorDomain);
    error.code = code;
    error.description = description;
    return error;
}

QString shortServerText(const QString& text) {
    const QString folded = text.simplified();
    // The limit counts characters after white space is folded. "a \n\n b" is measured as "a b".
    if (folded.size() <= kServerTextLimit)
        return folded;
    // If the 200th character is a high surrogate, the cut moves to 199, so the pair stays whole.
    // The result is then 199 characters plus the ellipsis.
    qsizetype cut = kServerTextLimit;
    // Never split a surrogate pair.
    if (folded.at(cut - 1).isHighSurrogate())
        --cut;
    return folded.left(cut) + QChar(0x2026);
}

QString refusedBodyDescription(const QByteArray& body) {
    // The stateless decoder flags any invalid byte as an error. An empty body decodes without
    // error and yields an empty text.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(body);
    if (decoder.hasError())
        return QStringLiteral("<no body>");
    return shortServerText(text);
}

} // namespace quorvel
