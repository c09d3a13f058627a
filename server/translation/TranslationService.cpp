/*
 * Validates translation requests and serves them either from a remote HTTP translation service,
 * when an upstream URL is set, or from local Apertium modes through one ApertiumPipeline per mode.
 * The pipelines are created on demand and parented to the service. translate answers at once for
 * bad input and for text that needs no translation. Otherwise it runs the work in the service's
 * thread and returns a future, which the shared promise fulfils when a pipeline callback or
 * network reply arrives. Routes through a pivot language pass the first mode's output to the
 * second mode's pipeline.
 */
#include "translation/TranslationService.h"

#include "core/Log.h"
#include "translation/ApertiumPipeline.h"
#include "translation/ApertiumRoute.h"
#include "translation/ApertiumText.h"
#include "translation/ConfigValues.h"

#include <QDir>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>

namespace quorvel::server {

namespace {

// Limit on the trimmed language codes, checked before the shape or route checks.
constexpr qsizetype kMaxCodeLength = 16;

TranslationResult failure(Outcome outcome, const QString& message) {
    TranslationResult r;
    r.outcome = outcome;
    r.message = message;
    return r;
}

// The high surrogate of a valid pair is not counted and its low surrogate is, so "a" plus one
// emoji (3 UTF-16 units) counts 2. Unpaired surrogates count one each.
qsizetype codePointCount(const QString& text) {
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!(text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()))
            ++n;
    }
    return n;
}

// Empty text is also true here, so it is echoed back unchanged.
bool isWhitespaceOnly(const QString& text) {
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSpace(); });
}

// Requires a strictly parsed http or https URL with a host.
bool validUpstreamUrl(const QString& url) {
    const QUrl u(url, QUrl::StrictMode);
    return u.isValid() && (u.scheme() == QLatin1String("http") || u.scheme() == QLatin1String("https")) &&
           !u.host().isEmpty();
}

} // namespace

// A bad value leaves its default in place and only the first bad key reaches *error. The config is
// returned either way, so the caller must look at error.
TranslationConfig TranslationConfig::fromMap(const QVariantMap& given, QString* error) {
    const QVariantMap values = config::normalized(given);
    TranslationConfig c;
    config::readString(values, QStringLiteral("translation.upstream_url"), c.upstreamUrl);
    config::readString(values, QStringLiteral("translation.upstream_api_key"), c.upstreamApiKey);
    config::readInt(values, QStringLiteral("translation.max_chars"), 1, 1'000'000, c.maxChars, error);
    config::readInt(values, QStringLiteral("translation.timeout_ms"), 100, 600'000, c.timeoutMs, error);
    config::readString(values, QStringLiteral("translation.apertium_dir"), c.apertiumDir);
    config::readBool(values, QStringLiteral("translation.warm"), c.warm, error);
    config::readList(values, QStringLiteral("translation.preload"), c.preload);
    if (!c.upstreamUrl.isEmpty() && !validUpstreamUrl(c.upstreamUrl))
        config::fail(error, QStringLiteral("translation.upstream_url"),
                     QStringLiteral("expected an http(s) URL"));
    return c;
}

QJsonObject TranslationResult::dataJson() const {
    return QJsonObject{{QStringLiteral("translated_text"), translatedText},
                       {QStringLiteral("detected_source_language"), detectedSourceLanguage}};
}

TranslationService::TranslationService(TranslationConfig config, QObject* parent)
    : QObject(parent)
    , m_config(std::move(config)) {
    // With an upstream, no modes are discovered, so the pair table stays empty and preload does
    // nothing.
    if (!m_config.upstreamUrl.isEmpty()) {
        m_network = new QNetworkAccessManager(this);
        return;
    }
    discoverModes();
    // Preload entries are Whisper pairs such as "en-es", matched without regard to case, or "all"
    // for every discovered direction.
    const bool all = m_config.preload.contains(QStringLiteral("all"), Qt::CaseInsensitive);
    for (auto it = m_modeByPair.cbegin(); it != m_modeByPair.cend(); ++it) {
        if (all || m_config.preload.contains(it.key(), Qt::CaseInsensitive))
            pipelineFor(it.value())->warmUp();
    }
}

TranslationService::~TranslationService() = default;

void TranslationService::discoverModes() {
    // Modes are looked for in the "modes" folder under apertiumDir.
    m_modeByPair = apertium::discoverModes(QDir(m_config.apertiumDir).filePath(QStringLiteral("modes")));
    if (m_modeByPair.isEmpty())
        logWarning(QStringLiteral("apertium_no_directions"), {{QStringLiteral("dir"), m_config.apertiumDir}});
}

QStringList TranslationService::supportedPairs() const {
    // Sorted so the list does not depend on hash order.
    QStringList pairs = m_modeByPair.keys();
    pairs.sort();
    return pairs;
}

// Direct modes only; pairs reachable only through a pivot give an empty string.
QString TranslationService::modeFor(const QString& sourceLanguage, const QString& targetLanguage) const {
    return m_modeByPair.value(sourceLanguage.trimmed().toLower() + u'-' + targetLanguage.trimmed().toLower());
}

ApertiumPipeline* TranslationService::pipelineFor(const QString& mode) {
    // operator[] inserts a null entry for a new mode, which is filled at once. Direct and pivot
    // routes that use the same mode share its pipeline.
    ApertiumPipeline*& pipeline = m_pipelines[mode];
    if (!pipeline)
        pipeline = new ApertiumPipeline(mode, m_config.apertiumDir, m_config.warm, m_config.timeoutMs, this);
    return pipeline;
}

QFuture<TranslationResult> TranslationService::translate(const QString& text, const QString& sourceLanguage,
                                                         const QString& targetLanguage) {
    auto promise = std::make_shared<QPromise<TranslationResult>>();
    QFuture<TranslationResult> future = promise->future();
    promise->start();
    // Captures by reference, so it is only called before translate returns; it settles the promise
    // and hands back the finished future.
    auto answer = [&](const TranslationResult& r) {
        promise->addResult(r);
        promise->finish();
        return future;
    };

    // Checked first because the stream format uses NUL as its block delimiter.
    if (text.contains(QChar(0)))
        return answer(failure(Outcome::Invalid, QStringLiteral("The text must not contain NUL characters")));
    if (codePointCount(text) > m_config.maxChars)
        return answer(
            failure(Outcome::TooLarge, QStringLiteral("The text is too long: at most %1 characters can be "
                                                      "translated at once")
                                           .arg(m_config.maxChars)));

    const QString source = sourceLanguage.trimmed().toLower();
    const QString target = targetLanguage.trimmed().toLower();
    if (target.isEmpty())
        return answer(failure(Outcome::Invalid, QStringLiteral("target_language is required")));
    // An empty source is allowed only upstream, where it is sent as "auto".
    if (source.isEmpty() && m_config.upstreamUrl.isEmpty())
        return answer(failure(Outcome::Invalid, QStringLiteral("source_language is required")));
    if (source.size() > kMaxCodeLength || target.size() > kMaxCodeLength)
        return answer(failure(Outcome::Invalid, QStringLiteral("Invalid language code")));

    // Same-language or whitespace-only requests are echoed without touching any engine. The
    // detected language is the given source, empty if none was given.
    if (source == target || isWhitespaceOnly(text)) {
        TranslationResult same;
        same.translatedText = text;
        same.detectedSourceLanguage = source;
        return answer(same);
    }

    if (!m_config.upstreamUrl.isEmpty()) {
        // Accepts forms such as "en", "pt-br" or "zh_hant"; with no source, only the target is
        // checked.
        static const QRegularExpression codeShape(QStringLiteral("^[a-z]{2,3}([-_][a-z0-9]{2,8})?$"));
        if ((!source.isEmpty() && !codeShape.match(source).hasMatch()) || !codeShape.match(target).hasMatch())
            return answer(failure(Outcome::Invalid, QStringLiteral("Invalid language code")));
    } else if (routeFor(source, target).isEmpty()) {
        // Checked here, before any process is involved, so nothing but a known mode name ever reaches one.
        return answer(failure(Outcome::Invalid, QStringLiteral("Unsupported language pair: ") +
                                                    sourceLanguage + QStringLiteral(" → ") + targetLanguage));
    }

    // Copies the text and codes, and the shared promise keeps the future alive after translate
    // returns.
    auto run = [this, text, source, target, promise] {
        if (m_config.upstreamUrl.isEmpty())
            runLocal(text, source, target, promise);
        else
            runUpstream(text, source, target, promise);
    };
    // Calls from other threads are queued onto the service's thread, where the pipelines and the
    // network manager live.
    if (QThread::currentThread() == thread())
        run();
    else
        QMetaObject::invokeMethod(this, run, Qt::QueuedConnection);
    return future;
}

// An empty list also covers an unknown pair and the same language on both sides.
QStringList TranslationService::routeFor(const QString& sourceLanguage, const QString& targetLanguage) const {
    return apertium::shortestRoute(m_modeByPair, sourceLanguage.trimmed().toLower(),
                                   targetLanguage.trimmed().toLower())
        .modes;
}

void TranslationService::runLocal(const QString& text, const QString& source, const QString& target,
                                  std::shared_ptr<QPromise<TranslationResult>> promise) {
    // Relies on translate having rejected pairs without a route, since runModes takes the first
    // mode unchecked.
    const apertium::Route route = apertium::shortestRoute(m_modeByPair, source, target);
    if (!route.pivot.isEmpty() && requestLoggingEnabled())
        logInfo(QStringLiteral("translation_pivot"), {{QStringLiteral("source"), source},
                                                      {QStringLiteral("pivot"), route.pivot},
                                                      {QStringLiteral("target"), target},
                                                      {QStringLiteral("modes"), route.modes.join(u',')}});
    runModes(text, source, route.modes, std::move(promise));
}

void TranslationService::runModes(const QString& text, const QString& source, QStringList modes,
                                  std::shared_ptr<QPromise<TranslationResult>> promise) {
    // The remaining modes are carried by value in the callback, so each step knows what is left.
    const QString mode = modes.takeFirst();
    pipelineFor(mode)->submit(
        text, [this, promise, source, mode, modes](const ApertiumPipeline::Outcome& outcome) {
            TranslationResult r;
            // A failure at any step ends the chain, and the log names the mode that failed. The
            // original source stays the detected language through a pivot.
            if (outcome.ok && !modes.isEmpty()) {
                // Through the pivot: the first mode's output is the next one's input.
                runModes(outcome.text, source, modes, promise);
                return;
            }
            if (outcome.ok) {
                r.translatedText = outcome.text;
                r.detectedSourceLanguage = source;
            } else if (outcome.timedOut) {
                r = failure(Outcome::TimedOut, QStringLiteral("Translation timed out"));
            } else {
                logWarning(QStringLiteral("translation_failed"),
                           {{QStringLiteral("mode"), mode}, {QStringLiteral("reason"), outcome.error}});
                r = failure(Outcome::Unavailable, QStringLiteral("The translation engine is unavailable"));
            }
            promise->addResult(r);
            promise->finish();
        });
}

void TranslationService::runUpstream(const QString& text, const QString& source, const QString& target,
                                     std::shared_ptr<QPromise<TranslationResult>> promise) {
    QString base = m_config.upstreamUrl;
    while (base.endsWith(u'/'))
        base.chop(1);
    QNetworkRequest request(QUrl(base + QStringLiteral("/translate")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // The transfer stops when no data moves for timeoutMs; the handler reads either resulting
    // error code as a timeout.
    request.setTransferTimeout(m_config.timeoutMs);
    QJsonObject body{{QStringLiteral("q"), text},
                     {QStringLiteral("source"), source.isEmpty() ? QStringLiteral("auto") : source},
                     {QStringLiteral("target"), target},
                     {QStringLiteral("format"), QStringLiteral("text")}};
    if (!m_config.upstreamApiKey.isEmpty())
        body.insert(QStringLiteral("api_key"), m_config.upstreamApiKey);

    QNetworkReply* reply = m_network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    connect(reply, &QNetworkReply::finished, this, [reply, promise, source] {
        // Deferred deletion keeps the reply readable for the rest of this handler.
        reply->deleteLater();
        // The status is 0 when no HTTP response arrived, which falls to the generic failure below.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
        const QJsonObject obj = doc.object();
        TranslationResult r;
        if (reply->error() == QNetworkReply::OperationCanceledError ||
            reply->error() == QNetworkReply::TimeoutError) {
            r = failure(Outcome::TimedOut, QStringLiteral("Translation timed out"));
        } else if (status == 400 && obj.value(QStringLiteral("error")).isString()) {
            r = failure(Outcome::Invalid, QStringLiteral("The translation service refused the request: ") +
                                              obj.value(QStringLiteral("error")).toString().left(300));
        } else if (status != 200 || !obj.value(QStringLiteral("translatedText")).isString()) {
            logWarning(
                QStringLiteral("translation_upstream_failed"),
                {{QStringLiteral("status"), status}, {QStringLiteral("reason"), reply->errorString()}});
            r = failure(Outcome::UpstreamFailed,
                        QStringLiteral("The translation service gave no usable answer"));
        } else {
            r.translatedText = obj.value(QStringLiteral("translatedText")).toString();
            const QString detected = obj.value(QStringLiteral("detectedLanguage"))
                                         .toObject()
                                         .value(QStringLiteral("language"))
                                         .toString();
            // The service's detected language is used only when no source was given; if it is
            // missing the field stays empty.
            r.detectedSourceLanguage = source.isEmpty() ? detected : source;
        }
        promise->addResult(r);
        promise->finish();
    });
}

} // namespace quorvel::server
