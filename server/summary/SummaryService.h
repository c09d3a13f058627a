#pragma once

#include "core/Outcome.h"

#include <QFuture>
#include <QJsonObject>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace quorvel::server {

// Settings of the summary service; keys are the dotted configuration keys.
struct SummaryConfig {
    // summary.upstream_url: base URL of an OpenAI-compatible API (".../v1"); empty = built-in summariser.
    QString upstreamUrl;
    // summary.model: model name sent upstream.
    QString model;
    // summary.api_key: bearer key for the upstream; may be empty for local upstreams.
    QString apiKey;
    // summary.timeout_ms: limit for one upstream call.
    int timeoutMs = 120000;
    // summary.max_output_tokens: upper bound on the output tokens asked of the upstream (the client's
    // maxOutputTokens is used when smaller).
    int maxOutputTokens = 4096;
    // summary.max_prompt_bytes: longest prompt accepted, in UTF-8 bytes.
    qint64 maxPromptBytes = 2 * 1024 * 1024;

    static SummaryConfig fromMap(const QVariantMap& values, QString* error = nullptr);
};

// Ok, Invalid (empty transcript, bad request), TooLarge (prompt over the limit), UpstreamFailed (upstream
// failure or malformed answer), TimedOut (upstream timeout).
struct SummaryResult {
    Outcome outcome = Outcome::Ok;
    QString message = QStringLiteral("ok");
    QString text; // Markdown

    bool ok() const { return outcome == Outcome::Ok; }
    // {"text": ...}; meaningful only when ok().
    QJsonObject dataJson() const;
};

// Answers summary prompts, through the upstream when one is configured, else with ExtractiveSummarizer on
// a worker thread. Lives in the thread that created it; generate() may be called from any thread and never
// blocks; the future finishes in the service's thread (upstream) or a pool thread (built-in).
class SummaryService : public QObject {
    Q_OBJECT
public:
    explicit SummaryService(SummaryConfig config, QObject* parent = nullptr);
    ~SummaryService() override;

    QFuture<SummaryResult> generate(const QString& prompt, std::optional<qint64> maxOutputTokens);

    const SummaryConfig& config() const { return m_config; }

private:
    void runUpstream(const QString& prompt, qint64 maxTokens,
                     std::shared_ptr<QPromise<SummaryResult>> promise);

    SummaryConfig m_config;
    QNetworkAccessManager* m_network = nullptr;
};

} // namespace quorvel::server
