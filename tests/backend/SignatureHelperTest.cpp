// Request signing: the digest formula, the headers, the client kinds and the exempt paths.
#include "backend/SignatureHelper.h"
#include "support/Printers.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QNetworkRequest>

using namespace quorvel;

namespace {

const QString kKey = QStringLiteral("MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="); // base64 of 32 bytes

QString sha256Hex(const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

} // namespace

TEST(SignatureHelper, DigestOfTheWorkedExample) {
    ASSERT_EQ(kKey.size(), 44);
    // Digest of "POST/api/v1/ai/generate1700000000" followed by the key, worked out with sha256sum.
    const QString expected =
        QStringLiteral("a234ec27e8c13c64550115e1007e4c582ca13ee29a50e4a8f5b80483ae367bcb");
    EXPECT_EQ(SignatureHelper::generateSignature(QStringLiteral("POST"),
                                                 QStringLiteral("/api/v1/ai/generate"), 1700000000, kKey),
              expected);
    // The method is upper-cased for the digest; the key enters as its characters, not its bytes.
    EXPECT_EQ(SignatureHelper::generateSignature(QStringLiteral("post"),
                                                 QStringLiteral("/api/v1/ai/generate"), 1700000000, kKey),
              expected);
    EXPECT_EQ(expected.size(), 64);
    EXPECT_EQ(expected, expected.toLower());
}

TEST(SignatureHelper, SignSetsTheThreeHeadersFromTheUrlPath) {
    QNetworkRequest request(QUrl(QStringLiteral("https://backend.example/api/v1/ai/generate?x=1#top")));
    request.setRawHeader("X-Hash", "stale");
    SignatureHelper::sign(request, "post", kKey, SignatureHelper::ClientID::macOS, 1700000000);
    EXPECT_EQ(request.rawHeader("X-Timestamp"), QByteArray("1700000000"));
    EXPECT_EQ(request.rawHeader("X-Client-ID"), QByteArray("3"));
    EXPECT_EQ(QString::fromLatin1(request.rawHeader("X-Hash")),
              sha256Hex(QStringLiteral("POST/api/v1/ai/generate1700000000") + kKey));
    EXPECT_EQ(request.rawHeaderList().count("X-Hash"), 1);

    // An empty path is signed with an empty path; a percent-encoded path is digested decoded.
    QNetworkRequest root(QUrl(QStringLiteral("https://backend.example")));
    SignatureHelper::sign(root, "GET", kKey, SignatureHelper::ClientID::web, 5);
    EXPECT_EQ(QString::fromLatin1(root.rawHeader("X-Hash")), sha256Hex(QStringLiteral("GET5") + kKey));
    EXPECT_EQ(root.rawHeader("X-Client-ID"), QByteArray("5"));
    QNetworkRequest encoded(QUrl(QStringLiteral("https://backend.example/a%20b")));
    SignatureHelper::sign(encoded, "GET", kKey, SignatureHelper::ClientID::macOS, 5);
    EXPECT_EQ(QString::fromLatin1(encoded.rawHeader("X-Hash")), sha256Hex(QStringLiteral("GET/a b5") + kKey));
}

TEST(SignatureHelper, SameSecondSameHeadersAndUnsignableRequestsLeftAlone) {
    QNetworkRequest first(QUrl(QStringLiteral("https://backend.example/api/v1/x")));
    QNetworkRequest second(first);
    SignatureHelper::sign(first, "POST", kKey, SignatureHelper::ClientID::macOS, 1700000001);
    SignatureHelper::sign(second, "POST", kKey, SignatureHelper::ClientID::macOS, 1700000001);
    EXPECT_EQ(first.rawHeader("X-Hash"), second.rawHeader("X-Hash"));

    QNetworkRequest noUrl;
    SignatureHelper::sign(noUrl, "POST", kKey, SignatureHelper::ClientID::macOS);
    EXPECT_TRUE(noUrl.rawHeaderList().isEmpty());
    QNetworkRequest noMethod(QUrl(QStringLiteral("https://backend.example/x")));
    SignatureHelper::sign(noMethod, QByteArray(), kKey, SignatureHelper::ClientID::macOS);
    EXPECT_TRUE(noMethod.rawHeaderList().isEmpty());

    const qint64 now = SignatureHelper::currentTimestamp();
    QNetworkRequest current(QUrl(QStringLiteral("https://backend.example/x")));
    SignatureHelper::sign(current, "GET", kKey, SignatureHelper::ClientID::macOS);
    EXPECT_GE(current.rawHeader("X-Timestamp").toLongLong(), now);
}

TEST(SignatureHelper, ClientKinds) {
    const struct {
        SignatureHelper::ClientID client;
        const char* raw;
    } cases[] = {
        {SignatureHelper::ClientID::ios, "1"},   {SignatureHelper::ClientID::android, "2"},
        {SignatureHelper::ClientID::macOS, "3"}, {SignatureHelper::ClientID::windows, "4"},
        {SignatureHelper::ClientID::web, "5"},   {SignatureHelper::ClientID::defaultClient, "default_client"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SignatureHelper::rawValue(c.client), QString::fromLatin1(c.raw));
        EXPECT_EQ(SignatureHelper::clientID(QString::fromLatin1(c.raw)), c.client);
    }
    EXPECT_EQ(SignatureHelper::clientID(QStringLiteral("default")), std::nullopt);
    EXPECT_EQ(SignatureHelper::clientID(QStringLiteral(" 3")), std::nullopt);
    EXPECT_EQ(SignatureHelper::kApplicationClient, SignatureHelper::ClientID::macOS);
}

TEST(SignatureHelper, ExemptPaths) {
    const struct {
        const char* path;
        bool exempt;
    } cases[] = {
        {"/health", true},
        {"/", true},
        {"/auth/me", true},
        {"/auth/login", true},
        {"/translation/translate", true},
        {"/version/check", true},
        {"/health/x", false},
        {"/auth", false},
        {"/authx", false},
        {"/ai/generate", false},
        {"", false},
        {"/translation", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SignatureHelper::isExempt(QString::fromLatin1(c.path)), c.exempt) << c.path;
}
