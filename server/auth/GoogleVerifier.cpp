/*
 * Checks Google ID tokens for sign-in. verify parses the header and decides whether the cached RSA
 * key set can be used, whether the token must queue behind a key fetch, or whether to answer at
 * once; finish then does the signature and claim checks and calls the Done callback. fetchKeys and
 * onKeysFetched refresh the key map from the JWKS URL, with m_fetching allowing one request at a
 * time and m_pending holding tokens that wait for it. Failed fetches set a growing backoff through
 * fetchFailed, during which known keys still serve. The callback may run synchronously inside
 * verify or later from the network reply.
 */
#include "auth/GoogleVerifier.h"

#include "auth/Crypto.h"
#include "core/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QRegularExpression>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace quorvel::server {

namespace {

// An unknown key id after a good fetch is most likely a forged token: it may trigger at most one
// fetch per this interval.
constexpr int kUnknownKidRefetchSeconds = 60;
// Backoff after failed key fetches starts at 1 s and doubles up to a 30 s cap.
constexpr qint64 kFirstRetryDelayMs = 1000;
constexpr qint64 kLongestRetryDelayMs = 30'000;
// Cache lifetime used when the response gives neither a max-age nor a valid Expires header.
constexpr int kDefaultCacheSeconds = 3600;

// Builds an RSA public key from the JWKS n and e big-endian bytes through the OpenSSL 3 parameter
// builder. Returns an owned key the caller must free, or nullptr on any failure or when the
// modulus is under 2048 bits.
EVP_PKEY* rsaPublicKey(const QByteArray& modulus, const QByteArray& exponent) {
    BIGNUM* n =
        BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.constData()), int(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(reinterpret_cast<const unsigned char*>(exponent.constData()), int(exponent.size()),
                          nullptr);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    EVP_PKEY* key = nullptr;
    if (n && e && builder && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n) &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e) &&
        (params = OSSL_PARAM_BLD_to_param(builder)) != nullptr &&
        (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
        EVP_PKEY_fromdata_init(ctx) == 1) {
        if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
            key = nullptr;
    }
    // Each of these free functions accepts null, so cleanup is the same whichever step of the
    // chain above failed.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(n);
    BN_free(e);
    if (key && EVP_PKEY_get_bits(key) < 2048) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return key;
}

// True only when every step succeeds and the signature verifies over data with SHA-256 under key;
// any OpenSSL failure counts as a bad signature.
bool verifyRs256(EVP_PKEY* key, const QByteArray& data, const QByteArray& signature) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok =
        ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.constData()),
                         size_t(signature.size()), reinterpret_cast<const unsigned char*>(data.constData()),
                         size_t(data.size())) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Seconds to trust a fetched key set. A Cache-Control max-age wins ("public, max-age=21600" gives
// 21600), then the time left until Expires (never negative), else one hour.
qint64 cacheSeconds(QNetworkReply* reply) {
    static const QRegularExpression maxAge(QStringLiteral("max-age\\s*=\\s*(\\d+)"));
    const QString cacheControl = QString::fromLatin1(reply->rawHeader("Cache-Control"));
    const auto m = maxAge.match(cacheControl);
    if (m.hasMatch())
        return m.captured(1).toLongLong();
    const QDateTime expires =
        QDateTime::fromString(QString::fromLatin1(reply->rawHeader("Expires")), Qt::RFC2822Date);
    if (expires.isValid())
        return qMax<qint64>(0, QDateTime::currentDateTimeUtc().secsTo(expires));
    return kDefaultCacheSeconds;
}

} // namespace

void GoogleVerifier::KeyDeleter::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

GoogleVerifier::GoogleVerifier(QString jwksUrl, QString clientId, QStringList issuers, QObject* parent)
    : QObject(parent)
    , m_jwksUrl(std::move(jwksUrl))
    , m_clientId(std::move(clientId))
    , m_issuers(std::move(issuers)) {}

GoogleVerifier::~GoogleVerifier() = default;

void GoogleVerifier::verify(const QByteArray& idToken, Done done) {
    const QString invalid = QStringLiteral("Invalid Google ID token");
    if (!configured()) {
        done(std::nullopt, Failure::InvalidToken,
             QStringLiteral("Google sign-in is not configured on this server"));
        return;
    }
    // Size and part count are checked before any decoding, so oversized or malformed input costs
    // nothing further.
    const QList<QByteArray> parts = idToken.split('.');
    if (idToken.size() > 16384 || parts.size() != 3) {
        done(std::nullopt, Failure::InvalidToken, invalid);
        return;
    }
    const auto header = crypto::base64UrlJsonObject(parts[0]);
    if (!header || header->value(QStringLiteral("alg")).toString() != QLatin1String("RS256") ||
        !header->value(QStringLiteral("kid")).isString()) {
        done(std::nullopt, Failure::InvalidToken, invalid);
        return;
    }
    // No extension is understood here, so any token that makes one critical is refused.
    if (header->contains(QStringLiteral("crit"))) {
        done(std::nullopt, Failure::InvalidToken, invalid);
        return;
    }
    const QString kid = header->value(QStringLiteral("kid")).toString();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // fresh means the key set's announced lifetime has not run out; known means the token's kid is
    // in the map, whether the set is fresh or stale.
    const bool fresh = m_keysExpire.isValid() && now < m_keysExpire;
    const bool known = m_keys.contains(kid);
    if (fresh && known) {
        finish(idToken, done);
        return;
    }
    // While a fetch is running, the token waits and is finished when the fetch returns, even if
    // its kid is already known.
    if (m_fetching) {
        m_pending.append({idToken, std::move(done)});
        return;
    }
    const bool backingOff = m_retryAfter.isValid() && now < m_retryAfter;
    // Blocks a new fetch when the keys are fresh, the kid is unknown and the last good fetch is
    // under 60 s old. This way, tokens with made-up kids trigger at most one fetch a minute.
    const bool unknownKidRecentlyFetched =
        fresh && !known && m_lastSuccess.isValid() && m_lastSuccess.secsTo(now) < kUnknownKidRefetchSeconds;
    // A stale key set, or an unknown kid after the rate window, lands here: the token queues and a
    // fetch starts.
    if (!backingOff && !unknownKidRecentlyFetched) {
        m_pending.append({idToken, std::move(done)});
        fetchKeys();
        return;
    }
    if (known) {
        // The key server is failing, but the key this token names was good until lately.
        finish(idToken, done);
        return;
    }
    // With no usable key, the caller learns whether keys are unavailable because fetches are
    // failing, or the kid is simply unknown to a good key set.
    if (m_failedFetches > 0) {
        done(std::nullopt, Failure::KeysUnavailable,
             QStringLiteral("Google sign-in is temporarily unavailable"));
        return;
    }
    done(std::nullopt, Failure::InvalidToken, invalid);
}

// Precondition: the token already passed verify's shape checks (three parts and a header with a
// string kid), so parts and header are not re-checked here. Queued tokens came through verify too.
void GoogleVerifier::finish(const QByteArray& token, const Done& done) {
    const QList<QByteArray> parts = token.split('.');
    const auto header = crypto::base64UrlJsonObject(parts[0]);
    const QString kid = header->value(QStringLiteral("kid")).toString();
    const KeyPtr key = m_keys.value(kid);
    // While fetches are failing, a token whose kid has no key is reported as a temporary outage
    // rather than as invalid.
    if (!key && m_failedFetches > 0) {
        done(std::nullopt, Failure::KeysUnavailable,
             QStringLiteral("Google sign-in is temporarily unavailable"));
        return;
    }
    auto refuse = [&](const QString& reason) { done(std::nullopt, Failure::InvalidToken, reason); };
    const auto signature = crypto::base64UrlDecode(parts[2]);
    // The signature covers the raw header and payload text joined by a dot. It is checked before
    // any claim is read.
    if (!key || !signature || !verifyRs256(key.get(), parts[0] + '.' + parts[1], *signature)) {
        refuse(QStringLiteral("Invalid Google ID token"));
        return;
    }
    const auto claims = crypto::base64UrlJsonObject(parts[1]);
    if (!claims) {
        refuse(QStringLiteral("Invalid Google ID token"));
        return;
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString issuer = claims->value(QStringLiteral("iss")).toString();
    if (!m_issuers.contains(issuer)) {
        refuse(QStringLiteral("Google ID token has the wrong issuer"));
        return;
    }
    const QJsonValue aud = claims->value(QStringLiteral("aud"));
    // aud may be a single string or an array, and either must match this server's client id
    // exactly.
    const bool audienceOk = aud.isString() ? aud.toString() == m_clientId
                                           : aud.isArray() && aud.toArray().contains(QJsonValue(m_clientId));
    if (!audienceOk) {
        refuse(QStringLiteral("Google ID token was issued for another application"));
        return;
    }
    const auto exp = crypto::numericDate(claims->value(QStringLiteral("exp")));
    // There is no leeway on expiry: with now = 1000, exp = 1000 is already expired.
    if (!exp || *exp <= now) {
        refuse(QStringLiteral("Google ID token has expired"));
        return;
    }
    // A token from the future was made with a wrong clock or for later use; neither is accepted.
    for (const QString& name : {QStringLiteral("iat"), QStringLiteral("nbf")}) {
        const QJsonValue value = claims->value(name);
        // iat is required, while nbf is checked only when present.
        if (value.isUndefined() && name == QLatin1String("nbf"))
            continue;
        const auto time = crypto::numericDate(value);
        // With now = 1000, an iat of 1060 passes and 1061 is refused.
        if (!time || *time > now + kClockLeewaySeconds) {
            refuse(QStringLiteral("Google ID token is not valid yet"));
            return;
        }
    }
    const QJsonValue verified = claims->value(QStringLiteral("email_verified"));
    const QString email = claims->value(QStringLiteral("email")).toString();
    const QString subject = claims->value(QStringLiteral("sub")).toString();
    // email_verified must be the JSON boolean true, so a string "true" is refused. An empty email
    // or sub is refused as well.
    if (!verified.isBool() || !verified.toBool() || email.isEmpty() || subject.isEmpty()) {
        refuse(QStringLiteral("Google account e-mail address is not verified"));
        return;
    }
    done(GoogleIdentity{subject, email, claims->value(QStringLiteral("name")).toString()}, Failure::None, {});
}

void GoogleVerifier::fetchKeys() {
    if (m_fetching)
        return;
    m_fetching = true;
    QNetworkRequest request{QUrl(m_jwksUrl)};
    // The 10 s transfer timeout ends a stalled request with an error, so m_fetching is cleared and
    // waiting tokens are answered.
    request.setTransferTimeout(10'000);
    // Redirects are followed only when they do not go from HTTPS to HTTP.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = m_network.get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onKeysFetched(reply); });
}

void GoogleVerifier::fetchFailed() {
    ++m_failedFetches;
    // n = 1, 2, 3, 4, 5 give 1, 2, 4, 8 and 16 s, and n = 6 onwards hits the 30 s cap. The inner
    // min keeps the shift bounded however many failures pile up.
    const qint64 delay = qMin(kLongestRetryDelayMs, kFirstRetryDelayMs << qMin(m_failedFetches - 1, 15));
    m_retryAfter = QDateTime::currentDateTimeUtc().addMSecs(delay);
}

void GoogleVerifier::onKeysFetched(QNetworkReply* reply) {
    // The reply is freed after this handler returns. m_fetching is cleared first so that a
    // callback below may start a new fetch.
    reply->deleteLater();
    m_fetching = false;
    if (reply->error() == QNetworkReply::NoError) {
        // At most 1 MiB of the body is read. An unparsable body yields an empty object and so no
        // keys.
        const QJsonDocument doc = QJsonDocument::fromJson(reply->read(1024 * 1024));
        QHash<QString, KeyPtr> keys;
        for (const QJsonValue& v : doc.object().value(QStringLiteral("keys")).toArray()) {
            const QJsonObject k = v.toObject();
            if (k.value(QStringLiteral("kty")).toString() != QLatin1String("RSA"))
                continue;
            const QJsonValue alg = k.value(QStringLiteral("alg"));
            // A key without alg is accepted; one naming another algorithm is skipped.
            if (!alg.isUndefined() && alg.toString() != QLatin1String("RS256"))
                continue;
            const auto n = crypto::base64UrlDecode(k.value(QStringLiteral("n")).toString().toLatin1());
            const auto e = crypto::base64UrlDecode(k.value(QStringLiteral("e")).toString().toLatin1());
            if (!n || !e)
                continue;
            if (EVP_PKEY* key = rsaPublicKey(*n, *e))
                keys.insert(k.value(QStringLiteral("kid")).toString(), KeyPtr(key, KeyDeleter{}));
        }
        // The map is replaced only when at least one key is usable, so an empty or bad response
        // keeps the previous keys and counts as a failed fetch.
        if (!keys.isEmpty()) {
            m_keys = keys;
            m_keysExpire = QDateTime::currentDateTimeUtc().addSecs(cacheSeconds(reply));
            m_lastSuccess = QDateTime::currentDateTimeUtc();
            m_failedFetches = 0;
            m_retryAfter = {};
        } else {
            logWarning(QStringLiteral("google_keys_unusable"));
            fetchFailed();
        }
    } else {
        logWarning(QStringLiteral("google_keys_fetch_failed"),
                   {{QStringLiteral("error"), reply->errorString()}});
        fetchFailed();
    }
    // The queue is moved out first, so any verify called from a callback appends to a fresh
    // m_pending instead of the list being walked. After a failure each waiter still goes through
    // finish, which uses a key still held or reports keys unavailable.
    const QList<Pending> pending = std::move(m_pending);
    m_pending.clear();
    for (const Pending& p : pending)
        finish(p.token, p.done);
}

} // namespace quorvel::server
