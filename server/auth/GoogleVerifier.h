#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

typedef struct evp_pkey_st EVP_PKEY;

namespace quorvel::server {

struct GoogleIdentity {
    QString subject;
    QString email;
    QString name;
};

// Verifies Google ID tokens: RS256 against the provider's key set (fetched, cached until the
// expiry the provider announces), issuer, audience, times and a verified e-mail address.
// Requests that need the key set wait for the one fetch in flight; after a failed fetch the next
// one may start after a short delay that grows with each further failure.
class GoogleVerifier : public QObject {
    Q_OBJECT
public:
    enum class Failure { None, InvalidToken, KeysUnavailable };
    // identity on success; otherwise the failure and a reason a user may read.
    using Done = std::function<void(std::optional<GoogleIdentity>, Failure, QString reason)>;

    // Seconds a token's iat/nbf may lie ahead of this server's clock.
    static constexpr qint64 kClockLeewaySeconds = 60;

    GoogleVerifier(QString jwksUrl, QString clientId, QStringList issuers, QObject* parent = nullptr);
    ~GoogleVerifier() override;

    bool configured() const { return !m_clientId.isEmpty() && !m_jwksUrl.isEmpty(); }
    void verify(const QByteArray& idToken, Done done);

private:
    struct KeyDeleter {
        void operator()(EVP_PKEY* key) const;
    };
    using KeyPtr = std::shared_ptr<EVP_PKEY>;
    struct Pending {
        QByteArray token;
        Done done;
    };

    void finish(const QByteArray& token, const Done& done);
    void fetchKeys();
    void onKeysFetched(QNetworkReply* reply);
    void fetchFailed();

    QString m_jwksUrl;
    QString m_clientId;
    QStringList m_issuers;
    QNetworkAccessManager m_network;
    QHash<QString, KeyPtr> m_keys;
    QDateTime m_keysExpire;
    QDateTime m_lastSuccess; // a fetch for an unknown key id waits a while after this
    QDateTime m_retryAfter;  // after failures: no new fetch before this
    int m_failedFetches = 0;
    bool m_fetching = false;
    QList<Pending> m_pending;
};

} // namespace quorvel::server
