// Sign-in, tokens, limits and password reset against the real server with its SQLite store.
#include "ServerHarness.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>

using namespace quorvel::test;

namespace {

// AccountTest passes this to the server through its environment, so mintToken can sign tokens with
// the same key as the server.
const QByteArray kSecret = "test-secret-0123456789-abcdefghijklmnopqrstuvwxyz";

QByteArray b64url(const QByteArray& b) {
    // Base64url without padding, the encoding of JWT segments.
    return b.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// A token minted outside the server with the server's secret, to reach states a client cannot
// produce by itself (expired, other algorithms, other versions).
QByteArray mintToken(const QJsonObject& header, const QJsonObject& payload,
                     const QByteArray& secret = kSecret) {
    // Joins header and payload as compact JSON, then appends an HMAC-SHA256 over that text with
    // the given secret. The header is the caller's, so its alg field can claim anything while the
    // signature is always HS256.
    const QByteArray input = b64url(QJsonDocument(header).toJson(QJsonDocument::Compact)) + '.' +
                             b64url(QJsonDocument(payload).toJson(QJsonDocument::Compact));
    return input + '.' + b64url(QMessageAuthenticationCode::hash(input, secret, QCryptographicHash::Sha256));
}

QJsonObject payloadOf(const QString& token) {
    // Takes the middle segment; when there are fewer than two parts, value(1) is empty and the
    // result is an empty object.
    const QByteArray part = token.toLatin1().split('.').value(1);
    return QJsonDocument::fromJson(QByteArray::fromBase64(part, QByteArray::Base64UrlEncoding)).object();
}

Headers bearer(const QString& token) {
    return {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token}};
}

// Each test starts its own server process with the shared secret and limits of 3 failures per
// address, 8 per client address, and 60 seconds between reset codes; the server output is shown if
// start fails.
class AccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.setEnv(QStringLiteral("QUORVEL_JWT_SECRET"), QString::fromLatin1(kSecret));
        server.writeConfig(R"({"auth": {"login_max_failures_per_email": 3, "login_max_failures_per_ip": 8,
                                        "reset_code_interval": "60s"}})");
        ASSERT_TRUE(server.start()) << qPrintable(server.output());
    }
    ServerProcess server;
};

} // namespace

TEST_F(AccountTest, LoginIssuesTokenThatIdentifiesTheUser) {
    const QString token =
        server.createUserAndLogin(QStringLiteral("Ann.Lee@example.com"), QStringLiteral("pa55word"));
    ASSERT_FALSE(token.isEmpty()) << qPrintable(server.output());

    HttpResult login;
    // The address is matched without regard to case, but the answer keeps it as it was registered.
    server.login(QStringLiteral("ann.lee@EXAMPLE.com"), QStringLiteral("pa55word"), &login);
    // status is the HTTP status and code() is the code in the JSON body; they can differ, as the
    // failed sign-in later shows (HTTP 200, code 401).
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.code(), 200);
    const QJsonObject user = login.data().value(QStringLiteral("user")).toObject();
    EXPECT_EQ(user.value(QStringLiteral("email")).toString(), QStringLiteral("Ann.Lee@example.com"));
    EXPECT_FALSE(user.value(QStringLiteral("id")).toString().isEmpty());
    // ISO 8601 with fractional seconds in UTC.
    EXPECT_TRUE(QDateTime::fromString(user.value(QStringLiteral("created_at")).toString(), Qt::ISODateWithMs)
                    .isValid());
    EXPECT_TRUE(user.value(QStringLiteral("created_at")).toString().endsWith(QLatin1Char('Z')));

    const QJsonObject claims = payloadOf(token);
    const qint64 lifetime =
        claims.value(QStringLiteral("exp")).toInteger() - claims.value(QStringLiteral("iat")).toInteger();
    // Thirty days in seconds: 30 × 86400 = 2,592,000.
    EXPECT_EQ(lifetime, 30 * 86400);
    EXPECT_FALSE(claims.value(QStringLiteral("jti")).toString().isEmpty());

    HttpResult me = server.get(QStringLiteral("/auth/me"), bearer(token));
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.code(), 200);
    // /auth/me resolves the token to the same user id that sign-in returned.
    EXPECT_EQ(me.data().value(QStringLiteral("id")), user.value(QStringLiteral("id")));
    EXPECT_EQ(me.data().value(QStringLiteral("email")).toString(), QStringLiteral("Ann.Lee@example.com"));
}

TEST_F(AccountTest, WrongPasswordAndUnknownAddressGetTheSameAnswer) {
    ASSERT_FALSE(server.createUserAndLogin(QStringLiteral("bob@example.com"), QStringLiteral("correct-horse"))
                     .isEmpty());
    HttpResult wrong, unknown;
    // login() returns an empty token on failure and fills the result given to it.
    EXPECT_TRUE(server.login(QStringLiteral("bob@example.com"), QStringLiteral("battery"), &wrong).isEmpty());
    EXPECT_TRUE(
        server.login(QStringLiteral("nobody@example.com"), QStringLiteral("battery"), &unknown).isEmpty());
    EXPECT_EQ(wrong.status, 200);
    EXPECT_EQ(wrong.code(), 401);
    EXPECT_EQ(unknown.code(), 401);
    // Same code and message and no data for both, so the answer does not show whether an address
    // is registered.
    EXPECT_EQ(wrong.message(), unknown.message());
    EXPECT_FALSE(wrong.json().contains(QStringLiteral("data")));
}

TEST_F(AccountTest, TokensThatMustBeRefused) {
    const QString token =
        server.createUserAndLogin(QStringLiteral("cy@example.com"), QStringLiteral("secret1"));
    ASSERT_FALSE(token.isEmpty());
    const QJsonObject claims = payloadOf(token);
    // Local clock; the expired token was issued two hours ago and ran out one minute ago.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QJsonObject expired = claims;
    expired[QStringLiteral("iat")] = now - 7200;
    expired[QStringLiteral("exp")] = now - 60;
    QJsonObject farFuture = claims;
    // 1e300 is far past any date a time type can hold; the test expects it refused, not taken as a
    // token that never expires.
    farFuture[QStringLiteral("exp")] = 1e300;
    QJsonObject otherVersion = claims;
    // A token version one above the user's current one.
    otherVersion[QStringLiteral("tv")] = claims.value(QStringLiteral("tv")).toInteger() + 1;
    QJsonObject otherUser = claims;
    otherUser[QStringLiteral("sub")] = QStringLiteral("00000000-0000-0000-0000-000000000000");
    const QJsonObject hs256{{QStringLiteral("alg"), QStringLiteral("HS256")},
                            {QStringLiteral("typ"), QStringLiteral("JWT")}};
    const QJsonObject none{{QStringLiteral("alg"), QStringLiteral("none")},
                           {QStringLiteral("typ"), QStringLiteral("JWT")}};
    const QJsonObject hs512{{QStringLiteral("alg"), QStringLiteral("HS512")}};
    // The payload segment, reused below with an alg none header and no signature.
    const QByteArray body = token.toLatin1().split('.').value(1);
    QByteArray flipped = token.toLatin1();
    // For a 32-byte signature in 43 characters, the last character carries 2 unused bits, so
    // swapping A and B there might not change the bytes; the third from the end is fully used.
    flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';

    const QList<QPair<const char*, QByteArray>> cases = {
        {"expired", mintToken(hs256, expired)},
        {"expiry beyond any date", mintToken(hs256, farFuture)},
        {"token version changed", mintToken(hs256, otherVersion)},
        {"unknown user", mintToken(hs256, otherUser)},
        {"signed with another secret",
         mintToken(hs256, claims, "another-secret-another-secret-another-secret")},
        {"alg none, empty signature",
         b64url(QJsonDocument(none).toJson(QJsonDocument::Compact)) + '.' + body + '.'},
        {"alg none, real signature", mintToken(none, claims)},
        {"alg HS512", mintToken(hs512, claims)},
        {"signature altered", flipped},
        {"two parts", token.toLatin1().left(token.lastIndexOf(QLatin1Char('.')))},
        {"garbage", "not-a-token"},
        {"empty", ""},
    };
    // Every case must get HTTP status 401, not just a 401 code in the body.
    for (const auto& [name, bad] : cases) {
        HttpResult r = server.get(QStringLiteral("/auth/me"), bearer(QString::fromLatin1(bad)));
        EXPECT_EQ(r.status, 401) << name;
    }
    // A missing header and the Basic scheme with a valid token are refused as well.
    EXPECT_EQ(server.get(QStringLiteral("/auth/me")).status, 401) << "no Authorization header";
    EXPECT_EQ(server
                  .get(QStringLiteral("/auth/me"),
                       {{QStringLiteral("Authorization"), QStringLiteral("Basic ") + token}})
                  .status,
              401);
    // The genuine token still works after all that.
    EXPECT_EQ(server.get(QStringLiteral("/auth/me"), bearer(token)).status, 200);
}

TEST_F(AccountTest, RepeatedFailuresLockTheAddressAndThenTheClient) {
    ASSERT_FALSE(
        server.createUserAndLogin(QStringLiteral("dee@example.com"), QStringLiteral("right-pass")).isEmpty());
    HttpResult r;
    // Three failures reach the per-address limit of 3.
    for (int i = 0; i < 3; ++i) {
        server.login(QStringLiteral("dee@example.com"), QStringLiteral("wrong-pass"), &r);
        EXPECT_EQ(r.code(), 401);
    }
    // Locked now, even with the right password.
    EXPECT_TRUE(server.login(QStringLiteral("dee@example.com"), QStringLiteral("right-pass"), &r).isEmpty());
    EXPECT_EQ(r.code(), 429);
    EXPECT_TRUE(r.message().contains(QStringLiteral("Too many sign-in attempts"))) << qPrintable(r.message());
    // The default window is 15 minutes, and the first failure is only seconds old.
    EXPECT_TRUE(r.message().contains(QStringLiteral("try again in 15 minutes"))) << qPrintable(r.message());

    // The client address has 3 failures; 5 more on other addresses reach its limit of 8.
    for (int i = 0; i < 5; ++i) {
        server.login(QStringLiteral("other%1@example.com").arg(i), QStringLiteral("whatever"), &r);
        EXPECT_EQ(r.code(), 401) << i;
    }
    // An address with no failures of its own is refused because of the client's count.
    server.login(QStringLiteral("fresh@example.com"), QStringLiteral("whatever"), &r);
    EXPECT_EQ(r.code(), 429);
}

TEST_F(AccountTest, ParallelWrongPasswordsAreCheckedNoMoreThanTheLimit) {
    const QString email = QStringLiteral("par@example.com");
    ASSERT_FALSE(server.createUserAndLogin(email, QStringLiteral("right-pass")).isEmpty());
    // rawJsonPost builds one raw request; sendAllAtOnce sends 40 copies at the same time and
    // returns their answers.
    const QByteArray wrong =
        rawJsonPost(QStringLiteral("/auth/login"),
                    {{QStringLiteral("email"), email}, {QStringLiteral("password"), "wrong-pass"}});
    QList<int> codes;
    for (const HttpResult& r : sendAllAtOnce(server.port(), QList<QByteArray>(40, wrong)))
        codes << r.code();
    ASSERT_EQ(codes.size(), 40);
    // Each answer must be either 401, where the password was checked, or 429, and at most 3 may be
    // checked.
    EXPECT_LE(codes.count(401), 3) << "more wrong passwords were checked than the limit of 3";
    EXPECT_EQ(codes.count(401) + codes.count(429), 40);
    HttpResult r;
    // The concurrent failures still leave the address locked.
    EXPECT_TRUE(server.login(email, QStringLiteral("right-pass"), &r).isEmpty());
    EXPECT_EQ(r.code(), 429) << "the right password while the address is locked";
}

TEST_F(AccountTest, ASuccessfulSignInClearsTheAddressFailures) {
    const QString email = QStringLiteral("ida@example.com");
    ASSERT_FALSE(server.createUserAndLogin(email, QStringLiteral("right-pass")).isEmpty());
    HttpResult r;
    // Limit 3: two failures, a success, two more failures and the right password still gets in.
    for (const char* password : {"wrong-1", "wrong-2", "right-pass", "wrong-3", "wrong-4", "right-pass"}) {
        server.login(email, QString::fromLatin1(password), &r);
        EXPECT_EQ(r.code(), QByteArray(password) == "right-pass" ? 200 : 401) << password;
    }
}

TEST_F(AccountTest, ResetCodeFlowRevokesEarlierTokens) {
    const QString email = QStringLiteral("eve@example.com");
    const QString oldToken = server.createUserAndLogin(email, QStringLiteral("old-password"));
    ASSERT_FALSE(oldToken.isEmpty());

    HttpResult sent = server.post(
        QStringLiteral("/auth/send_code"),
        {{QStringLiteral("email"), email}, {QStringLiteral("action"), QStringLiteral("reset_password")}});
    ASSERT_EQ(sent.code(), 200) << sent.body.constData();
    EXPECT_TRUE(sent.data().value(QStringLiteral("sent")).toBool());
    // The harness runs in dev mode by default, which returns the code in the answer; setDev(false)
    // turns that off.
    const QString code = sent.data().value(QStringLiteral("dev_code")).toString();
    ASSERT_EQ(code.size(), 6);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{6}$")).match(code).hasMatch());

    // Unknown addresses get the same answer; a second request within the interval is refused alike.
    HttpResult unknown = server.post(QStringLiteral("/auth/send_code"),
                                     {{QStringLiteral("email"), QStringLiteral("ghost@example.com")},
                                      {QStringLiteral("action"), QStringLiteral("reset_password")}});
    EXPECT_EQ(unknown.code(), 200);
    EXPECT_TRUE(unknown.data().value(QStringLiteral("sent")).toBool());
    // Within the 60-second interval, a second request is refused with 429 for the registered
    // address and the unknown one alike.
    HttpResult again = server.post(QStringLiteral("/auth/send_code"), {{QStringLiteral("email"), email}});
    HttpResult againUnknown = server.post(QStringLiteral("/auth/send_code"),
                                          {{QStringLiteral("email"), QStringLiteral("ghost@example.com")}});
    EXPECT_EQ(again.code(), 429);
    EXPECT_EQ(againUnknown.code(), 429);

    // Chosen so that it always differs from the real code.
    const QString wrongCode =
        code == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
    auto reset = [&](const QString& c, const QString& password) {
        return server.post(QStringLiteral("/auth/reset_password"),
                           {{QStringLiteral("email"), email},
                            {QStringLiteral("verification_code"), c},
                            {QStringLiteral("new_password"), password}});
    };
    // The short password is refused with its own message, and the code still works afterwards, as
    // the later reset shows.
    HttpResult shortPassword = reset(code, QStringLiteral("12345"));
    EXPECT_EQ(shortPassword.code(), 400);
    EXPECT_TRUE(shortPassword.message().contains(QStringLiteral("at least 6")))
        << qPrintable(shortPassword.message());
    HttpResult wrong = reset(wrongCode, QStringLiteral("new-password"));
    EXPECT_EQ(wrong.code(), 400);
    EXPECT_FALSE(wrong.message().isEmpty());
    // Nothing changed yet.
    EXPECT_EQ(server.get(QStringLiteral("/auth/me"), bearer(oldToken)).status, 200);

    HttpResult ok = reset(code, QStringLiteral("new-password"));
    ASSERT_EQ(ok.code(), 200) << ok.body.constData();
    EXPECT_TRUE(ok.data().value(QStringLiteral("reset")).toBool());

    // After the reset the old token and the old password are both refused.
    EXPECT_EQ(server.get(QStringLiteral("/auth/me"), bearer(oldToken)).status, 401);
    EXPECT_TRUE(server.login(email, QStringLiteral("old-password")).isEmpty());
    const QString newToken = server.login(email, QStringLiteral("new-password"));
    ASSERT_FALSE(newToken.isEmpty());
    EXPECT_EQ(server.get(QStringLiteral("/auth/me"), bearer(newToken)).status, 200);
    // The code is single-use.
    EXPECT_EQ(reset(code, QStringLiteral("third-password")).code(), 400);
}

// Without dev mode the data is exactly {"sent": true}, whether the address is registered or not,
// so no code is returned.
TEST(ResetCodeLimits, NormalModeKeepsTheCodeOutOfTheAnswer) {
    ServerProcess server;
    server.setDev(false);
    ASSERT_TRUE(server.start()) << qPrintable(server.output());
    const QString email = QStringLiteral("fay@example.com");
    ASSERT_FALSE(server.createUserAndLogin(email, QStringLiteral("first-pass")).isEmpty());
    for (const QString& address : {email, QStringLiteral("nobody@example.com")}) {
        HttpResult sent =
            server.post(QStringLiteral("/auth/send_code"), {{QStringLiteral("email"), address}});
        EXPECT_EQ(sent.code(), 200);
        EXPECT_EQ(sent.data(), (QJsonObject{{QStringLiteral("sent"), true}})) << qPrintable(address);
    }
}

TEST(ResetCodeLimits, DevModeCodeDiesAfterFiveWrongTries) {
    ServerProcess server;
    // An interval of 0s so that requests for a code are not throttled.
    server.writeConfig(R"({"auth": {"reset_code_interval": "0s"}})");
    ASSERT_TRUE(server.start()) << qPrintable(server.output());
    const QString email = QStringLiteral("gus@example.com");
    ASSERT_FALSE(server.createUserAndLogin(email, QStringLiteral("first-pass")).isEmpty());
    const QString code = server.post(QStringLiteral("/auth/send_code"), {{QStringLiteral("email"), email}})
                             .data()
                             .value(QStringLiteral("dev_code"))
                             .toString();
    ASSERT_EQ(code.size(), 6);
    const QString wrong =
        code == QLatin1String("999999") ? QStringLiteral("999998") : QStringLiteral("999999");
    auto reset = [&](const QString& c) {
        return server
            .post(QStringLiteral("/auth/reset_password"),
                  {{QStringLiteral("email"), email},
                   {QStringLiteral("verification_code"), c},
                   {QStringLiteral("new_password"), QStringLiteral("second-pass")}})
            .code();
    };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(reset(wrong), 400);
    // After five wrong tries even the right code fails, and the password stays as it was.
    EXPECT_EQ(reset(code), 400) << "the right code after five wrong tries";
    EXPECT_FALSE(server.login(email, QStringLiteral("first-pass")).isEmpty());
}

TEST(ResetCodeLimits, ACodeUsedAfterItsLifetimeIsRefused) {
    ServerProcess server;
    // A lifetime of 0s, so the code has expired by the time it is used.
    server.writeConfig(R"({"auth": {"reset_code_ttl": "0s"}})");
    ASSERT_TRUE(server.start()) << qPrintable(server.output());
    const QString email = QStringLiteral("hal@example.com");
    ASSERT_FALSE(server.createUserAndLogin(email, QStringLiteral("first-pass")).isEmpty());
    const QString code = server.post(QStringLiteral("/auth/send_code"), {{QStringLiteral("email"), email}})
                             .data()
                             .value(QStringLiteral("dev_code"))
                             .toString();
    ASSERT_EQ(code.size(), 6);
    const HttpResult late = server.post(QStringLiteral("/auth/reset_password"),
                                        {{QStringLiteral("email"), email},
                                         {QStringLiteral("verification_code"), code},
                                         {QStringLiteral("new_password"), QStringLiteral("second-pass")}});
    // Refused with 400, and the old password still signs in.
    EXPECT_EQ(late.code(), 400) << late.body.constData();
    EXPECT_FALSE(server.login(email, QStringLiteral("first-pass")).isEmpty()) << "the password was changed";
}
