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
// expiry the provider announces), issuer, audience, expiry and a verified e-mail address.
class GoogleVerifier : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(std::optional<GoogleIdentity>, QString reason)>;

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

    QString m_jwksUrl;
    QString m_clientId;
    QStringList m_issuers;
    QNetworkAccessManager m_network;
    QHash<QString, KeyPtr> m_keys;
    QDateTime m_keysExpire;
    QDateTime m_lastFetch;
    bool m_fetching = false;
    QList<Pending> m_pending;
};

} // namespace quorvel::server
