#pragma once

#include "core/Outcome.h"

#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

class QNetworkAccessManager;

namespace quorvel::server {

class ApertiumPipeline;

// Settings of the translation service; keys are the dotted configuration keys.
struct TranslationConfig {
    // translation.upstream_url: base URL of a LibreTranslate-compatible service; empty = local Apertium.
    QString upstreamUrl;
    // translation.upstream_api_key: sent as "api_key" to the upstream; may be empty.
    QString upstreamApiKey;
    // translation.max_chars: longest text accepted, in Unicode code points.
    int maxChars = 5000;
    // translation.timeout_ms: per-request limit, Apertium and upstream alike.
    int timeoutMs = 15000;
    // translation.apertium_dir: Apertium data folder; its modes/ subfolder lists the installed directions.
    QString apertiumDir = QStringLiteral("/usr/share/apertium");
    // translation.warm: keep one long-lived null-flush pipeline per direction (false = one process per
    // request).
    bool warm = true;
    // translation.preload: directions started with the service, as "en-es,es-en" or "all"; others start on
    // first use.
    QStringList preload;

    // Reads the keys above from a flat map of dotted keys; absent keys keep their defaults. On a bad value
    // returns the defaults-filled config and sets *error (when given) to a message naming the key.
    static TranslationConfig fromMap(const QVariantMap& values, QString* error = nullptr);
};

// The outcome of one translation: Ok, Invalid (unsupported pair, bad code, bad text), TooLarge (a text over
// the limit), UpstreamFailed / Unavailable / TimedOut for engine trouble.
struct TranslationResult {
    Outcome outcome = Outcome::Ok;
    QString message = QStringLiteral("ok");
    QString translatedText;
    QString detectedSourceLanguage;

    bool ok() const { return outcome == Outcome::Ok; }
    // {"translated_text": ..., "detected_source_language": ...}; meaningful only when ok().
    QJsonObject dataJson() const;
};

// Translates short texts between Whisper language codes. Directions are discovered from the installed
// Apertium modes when the service is created; a pair without a mode of its own goes through one pivot
// language. Each used direction keeps a warm process chain.
// Lives in the thread that created it; translate() may be called from any thread and never blocks:
// the future finishes in the service's thread.
class TranslationService : public QObject {
    Q_OBJECT
public:
    explicit TranslationService(TranslationConfig config, QObject* parent = nullptr);
    ~TranslationService() override;

    // sourceLanguage may be empty only with an upstream (which then detects it).
    QFuture<TranslationResult> translate(const QString& text, const QString& sourceLanguage,
                                         const QString& targetLanguage);

    // Whisper code pairs served locally, as "en-es", sorted.
    QStringList supportedPairs() const;
    // The Apertium mode serving a pair directly, or empty.
    QString modeFor(const QString& sourceLanguage, const QString& targetLanguage) const;
    // The modes a pair runs through: the direct one, or two through a pivot language when no direct
    // one is installed; empty when the pair cannot be served.
    QStringList routeFor(const QString& sourceLanguage, const QString& targetLanguage) const;

    const TranslationConfig& config() const { return m_config; }

private:
    void discoverModes();
    void runLocal(const QString& text, const QString& source, const QString& target,
                  std::shared_ptr<QPromise<TranslationResult>> promise);
    void runModes(const QString& text, const QString& source, QStringList modes,
                  std::shared_ptr<QPromise<TranslationResult>> promise);
    void runUpstream(const QString& text, const QString& source, const QString& target,
                     std::shared_ptr<QPromise<TranslationResult>> promise);
    ApertiumPipeline* pipelineFor(const QString& mode);

    TranslationConfig m_config;
    QHash<QString, QString> m_modeByPair; // "en-es" -> "eng-spa"
    QHash<QString, ApertiumPipeline*> m_pipelines;
    QNetworkAccessManager* m_network = nullptr;
};

} // namespace quorvel::server
