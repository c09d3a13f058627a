#pragma once

#include "backend/ApiEnvelope.h"
#include "backend/NetworkClient.h"
#include "base/TaskHandle.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

namespace quorvel {

struct TranslateRequestBody {
    QString text;
    QString targetLanguage;
    // Left out of the JSON when absent.
    std::optional<QString> sourceLanguage;

    QJsonObject toJson() const;
};

struct TranslateResponseBody {
    QString translatedText;
    std::optional<QString> detectedSourceLanguage;

    static BackendResult<TranslateResponseBody> fromJson(const QJsonValue& value);
};

using TranslateEnvelope = ApiEnvelope<TranslateResponseBody>;

// The backend's translation endpoint: one sentence in, the envelope with its translation out. The
// envelope is returned unexamined; what counts as success is the caller's decision.
class TranslationService {
public:
    TranslationService(BackendConnection connection, std::shared_ptr<const TokenProvider> tokenProvider,
                       NetworkClient::Options options = NetworkClient::Options());
    ~TranslationService();

    QCoro::Task<BackendResult<TranslateEnvelope>> translate(QString text, QString targetLanguage,
                                                            std::optional<QString> sourceLanguage,
                                                            TaskHandle task = TaskHandle());

private:
    NetworkClient& client();

    BackendConnection m_connection;
    std::shared_ptr<const TokenProvider> m_tokenProvider;
    NetworkClient::Options m_options;
    // Made on first use.
    std::unique_ptr<NetworkClient> m_client;
};

} // namespace quorvel
