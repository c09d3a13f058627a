/*
 * Sends a sentence to the backend's translation endpoint. translate builds the request body, posts
 * it as JSON through a NetworkClient and returns the decoded envelope or the client's error. The
 * client is built from the connection, token provider and options given to the constructor.
 */
#include "translation/TranslationService.h"

#include "backend/JsonConventions.h"

namespace quorvel {

QJsonObject TranslateRequestBody::toJson() const {
    QJsonObject object{{QStringLiteral("text"), text}, {QStringLiteral("targetLanguage"), targetLanguage}};
    // Without a source language the key is left out of the body.
    if (sourceLanguage)
        object.insert(QStringLiteral("sourceLanguage"), *sourceLanguage);
    return object;
}

BackendResult<TranslateResponseBody> TranslateResponseBody::fromJson(const QJsonValue& value) {
    JsonFields fields(value);
    // The translated text is read as required and the detected source language as optional; finish
    // turns the fields it read into the result.
    TranslateResponseBody body{fields.text("translatedText"), fields.optionalText("detectedSourceLanguage")};
    return fields.finish(std::move(body));
}

TranslationService::TranslationService(BackendConnection connection,
                                       std::shared_ptr<const TokenProvider> tokenProvider,
                                       NetworkClient::Options options)
    : m_connection(std::move(connection))
    , m_tokenProvider(std::move(tokenProvider))
    , m_options(std::move(options)) {}

TranslationService::~TranslationService() = default;

NetworkClient& TranslationService::client() {
    // Built on the first call and reused for every later one.
    if (!m_client)
        m_client = std::make_unique<NetworkClient>(m_connection, m_tokenProvider, m_options);
    return *m_client;
}

QCoro::Task<BackendResult<TranslateEnvelope>>
TranslationService::translate(QString text, QString targetLanguage, std::optional<QString> sourceLanguage,
                              TaskHandle task) {
    const TranslateRequestBody body{std::move(text), std::move(targetLanguage), std::move(sourceLanguage)};
    // The caller's task handle is handed on to the post together with the body.
    QCoro::Task<BackendResult<TranslateEnvelope>> posted = client().post<TranslateEnvelope>(
        QStringLiteral("/translation/translate"), body.toJson(), true, std::move(task));
    co_return co_await posted;
}

} // namespace quorvel
