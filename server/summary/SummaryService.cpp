/*
 * Answers summary prompts. generate checks the prompt size, the requested token limit and the
 * transcript. It then either runs the built-in extractive summariser on a pool thread or posts the
 * whole prompt to a chat-completions endpoint. On the upstream path a shared QPromise crosses
 * threads: generate starts it, runUpstream issues the request in the service's own thread, and the
 * reply handler adds the single result and finishes it. SummaryConfig::fromMap reads and bounds
 * the settings, and requires a model whenever an upstream URL is set.
 */
#include "summary/SummaryService.h"

#include "core/Log.h"
#include "summary/ExtractiveSummarizer.h"
#include "translation/ConfigValues.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

namespace quorvel::server {

namespace {

SummaryResult failure(Outcome outcome, const QString& message) {
    SummaryResult r;
    r.outcome = outcome;
    r.message = message;
    return r;
}

// True for an empty string too, since all_of over no characters holds.
bool isBlank(const QString& text) {
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSpace(); });
}

// The answer of a chat-completions call: choices[0].message.content as text, or nothing.
std::optional<QString> completionText(const QByteArray& body) {
    // Only the first choice is read. A missing message or content yields an undefined value, which
    // the isString test rejects.
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonValue choices = doc.object().value(QStringLiteral("choices"));
    if (!choices.isArray() || choices.toArray().isEmpty())
        return std::nullopt;
    const QJsonValue content = choices.toArray()
                                   .first()
                                   .toObject()
                                   .value(QStringLiteral("message"))
                                   .toObject()
                                   .value(QStringLiteral("content"));
    if (!content.isString())
        return std::nullopt;
    return content.toString();
}

} // namespace

// Reading does not stop at a failure, and the config is returned either way, so callers must look
// at error to know whether it is usable.
SummaryConfig SummaryConfig::fromMap(const QVariantMap& given, QString* error) {
    const QVariantMap values = config::normalized(given);
    SummaryConfig c;
    config::readString(values, QStringLiteral("summary.upstream_url"), c.upstreamUrl);
    config::readString(values, QStringLiteral("summary.model"), c.model);
    config::readString(values, QStringLiteral("summary.api_key"), c.apiKey);
    config::readInt(values, QStringLiteral("summary.timeout_ms"), 100, 3'600'000, c.timeoutMs, error);
    config::readInt(values, QStringLiteral("summary.max_output_tokens"), 1, 10'000'000, c.maxOutputTokens,
                    error);
    config::readInt(values, QStringLiteral("summary.max_prompt_bytes"), 1, qint64(1) << 30, c.maxPromptBytes,
                    error);
    if (!c.upstreamUrl.isEmpty()) {
        // StrictMode refuses malformed URLs instead of repairing them, and the host test refuses a
        // bare "http:".
        const QUrl url(c.upstreamUrl, QUrl::StrictMode);
        if (!url.isValid() ||
            (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) ||
            url.host().isEmpty())
            config::fail(error, QStringLiteral("summary.upstream_url"),
                         QStringLiteral("expected an http(s) URL"));
        if (c.model.isEmpty())
            config::fail(error, QStringLiteral("summary.model"),
                         QStringLiteral("required with summary.upstream_url"));
    }
    return c;
}

QJsonObject SummaryResult::dataJson() const {
    return QJsonObject{{QStringLiteral("text"), text}};
}

// The network manager exists only with an upstream. generate branches on the same field, so
// runUpstream is reached only when m_network is set.
SummaryService::SummaryService(SummaryConfig config, QObject* parent)
    : QObject(parent)
    , m_config(std::move(config)) {
    if (!m_config.upstreamUrl.isEmpty())
        m_network = new QNetworkAccessManager(this);
}

SummaryService::~SummaryService() = default;

QFuture<SummaryResult> SummaryService::generate(const QString& prompt,
                                                std::optional<qint64> maxOutputTokens) {
    auto refuse = [](Outcome outcome, const QString& message) {
        return QtFuture::makeReadyFuture(failure(outcome, message));
    };
    // prompt.size() counts UTF-16 units, which never exceed the UTF-8 byte count. An oversized
    // prompt is therefore refused before it is converted, and the second test applies the exact
    // byte limit.
    if (prompt.size() > m_config.maxPromptBytes || prompt.toUtf8().size() > m_config.maxPromptBytes)
        return refuse(Outcome::TooLarge,
                      QStringLiteral("The prompt is too long: at most %1 bytes are accepted")
                          .arg(m_config.maxPromptBytes));
    if (maxOutputTokens && *maxOutputTokens <= 0)
        return refuse(Outcome::Invalid, QStringLiteral("maxOutputTokens must be a positive number"));
    // Blankness is judged on the extracted transcript: a prompt whose "Transcript:" line is
    // followed by nothing is refused. The upstream still receives the whole prompt.
    const QString transcript = ExtractiveSummarizer::transcriptFromPrompt(prompt);
    if (isBlank(transcript))
        return refuse(Outcome::Invalid,
                      QStringLiteral("The transcript is empty: there is nothing to summarise"));

    if (m_config.upstreamUrl.isEmpty()) {
        // transcript is captured by value because this runs on a pool thread after generate
        // returns. summarize yields nothing when no sentence holds a letter or digit, for example
        // a transcript of only punctuation.
        return QtConcurrent::run([transcript] {
            const std::optional<QString> markdown = ExtractiveSummarizer::summarize(transcript);
            if (!markdown)
                return failure(Outcome::Invalid,
                               QStringLiteral("The transcript has no sentences to summarise"));
            SummaryResult r;
            r.text = *markdown;
            return r;
        });
    }

    // The client's value can only lower the configured cap. With a cap of 4096, a request for 100
    // sends 100 and one for 10000 sends 4096.
    const qint64 limit =
        std::min<qint64>(maxOutputTokens.value_or(m_config.maxOutputTokens), m_config.maxOutputTokens);
    auto promise = std::make_shared<QPromise<SummaryResult>>();
    QFuture<SummaryResult> future = promise->future();
    // Started before returning, so the future is running at once. The reply handler holds the same
    // promise after this function has returned.
    promise->start();
    // m_network belongs to the service's thread, so a call from any other thread is queued onto
    // that thread rather than posting directly.
    if (QThread::currentThread() == thread())
        runUpstream(prompt, limit, promise);
    else
        QMetaObject::invokeMethod(
            this, [this, prompt, limit, promise] { runUpstream(prompt, limit, promise); },
            Qt::QueuedConnection);
    return future;
}

void SummaryService::runUpstream(const QString& prompt, qint64 maxTokens,
                                 std::shared_ptr<QPromise<SummaryResult>> promise) {
    QString base = m_config.upstreamUrl;
    while (base.endsWith(u'/'))
        base.chop(1);
    QNetworkRequest request(QUrl(base + QStringLiteral("/chat/completions")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!m_config.apiKey.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + m_config.apiKey.toUtf8());
    request.setTransferTimeout(m_config.timeoutMs);
    const QJsonObject body{
        {QStringLiteral("model"), m_config.model},
        {QStringLiteral("messages"), QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                                            {QStringLiteral("content"), prompt}}}},
        {QStringLiteral("max_tokens"), maxTokens},
        {QStringLiteral("stream"), false},
    };
    // The request is non-streaming and carries the full prompt as a single user message.
    QNetworkReply* reply = m_network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    // promise is captured by copy, which keeps it alive until the reply finishes.
    connect(reply, &QNetworkReply::finished, this, [reply, promise] {
        reply->deleteLater();
        // Status is 0 when no HTTP response arrived, for example on a refused connection. That
        // selects the "could not be reached" message below.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        SummaryResult r;
        // Cancellation counts as a timeout too. The only limit this code puts on the reply is the
        // transfer timeout.
        if (reply->error() == QNetworkReply::OperationCanceledError ||
            reply->error() == QNetworkReply::TimeoutError) {
            r = failure(Outcome::TimedOut, QStringLiteral("The summary service timed out"));
        } else if (status != 200) {
            logWarning(
                QStringLiteral("summary_upstream_failed"),
                {{QStringLiteral("status"), status}, {QStringLiteral("reason"), reply->errorString()}});
            r = failure(Outcome::UpstreamFailed,
                        status > 0 ? QStringLiteral("The summary service failed (HTTP %1)").arg(status)
                                   : QStringLiteral("The summary service could not be reached"));
        } else if (const std::optional<QString> text = completionText(reply->readAll()); !text) {
            r = failure(Outcome::UpstreamFailed,
                        QStringLiteral("The summary service returned a malformed answer"));
        } else if (isBlank(*text)) {
            r = failure(Outcome::UpstreamFailed,
                        QStringLiteral("The summary service returned an empty summary"));
        } else {
            // Only surrounding white space is removed; the model's Markdown is otherwise passed
            // through as it is.
            r.text = text->trimmed();
        }
        promise->addResult(r);
        promise->finish();
    });
}

} // namespace quorvel::server
