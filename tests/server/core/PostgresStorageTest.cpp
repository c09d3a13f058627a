// The account flow against a real PostgreSQL (started by the test command), with two server
// processes sharing the database.
#include "support/ServerHarness.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUrl>
#include <QUuid>

using namespace quorvel::test;

// Two servers on one database with one JWT secret must act as one service: sign-in, tokens, the
// interval between codes, password reset and token revocation are each checked across the pair.
TEST(PostgresStorage, AccountFlowAcrossTwoServersOnOneDatabase) {
    const QString url = qEnvironmentVariable("QUORVEL_TEST_PG_URL");
    if (url.isEmpty())
        GTEST_SKIP()
            << "QUORVEL_TEST_PG_URL is not set; scripts/test starts a PostgreSQL cluster and sets it";
    // Both processes sign and verify tokens with this secret, which is what lets a token issued by
    // a be accepted by b.
    const QByteArray secret = "shared-secret-for-both-servers-0123456789";
    ServerProcess a, b;
    for (ServerProcess* s : {&a, &b}) {
        s->addArgs({QStringLiteral("--database"), url});
        s->setEnv(QStringLiteral("QUORVEL_JWT_SECRET"), QString::fromLatin1(secret));
    }
    // Both start at once: the schema migration must be serialised between them.
    ASSERT_TRUE(a.start() && b.start()) << qPrintable(a.output()) << qPrintable(b.output());

    // A random 12-character tag keeps the address unused even when the cluster still holds
    // accounts from earlier runs.
    const QString email =
        QStringLiteral("pg-%1@example.com").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
    const QString token = a.createUserAndLogin(email, QStringLiteral("first-pass"));
    ASSERT_FALSE(token.isEmpty()) << qPrintable(a.output());
    HttpResult wrong;
    EXPECT_TRUE(b.login(email, QStringLiteral("nope-nope"), &wrong).isEmpty());
    EXPECT_EQ(wrong.code(), 401);
    const Headers auth = {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token}};
    EXPECT_EQ(b.get(QStringLiteral("/auth/me"), auth).status, 200)
        << "a token from one server works on the other";

    // Code requested on one server, redeemed on the other.
    const QString code = a.post(QStringLiteral("/auth/send_code"), {{QStringLiteral("email"), email}})
                             .data()
                             .value(QStringLiteral("dev_code"))
                             .toString();
    // Six characters. The code is then redeemed on b, which can only work if a stored it in the
    // shared database.
    ASSERT_EQ(code.size(), 6);
    EXPECT_EQ(b.post(QStringLiteral("/auth/send_code"), {{QStringLiteral("email"), email}}).code(), 429)
        << "the interval between codes holds across servers";
    HttpResult reset = b.post(QStringLiteral("/auth/reset_password"),
                              {{QStringLiteral("email"), email},
                               {QStringLiteral("verification_code"), code},
                               {QStringLiteral("new_password"), QStringLiteral("second-pass")}});
    ASSERT_EQ(reset.code(), 200) << reset.body.constData();
    // Resetting the password on b invalidates the token a issued, so the old token now gets 401 on
    // a as well.
    EXPECT_EQ(a.get(QStringLiteral("/auth/me"), auth).status, 401) << "revocation is seen by every server";
    EXPECT_FALSE(a.login(email, QStringLiteral("second-pass")).isEmpty());
    EXPECT_EQ(a.get(QStringLiteral("/health")).code(), 200);

    // Hostile strings stay data.
    HttpResult hostile =
        a.post(QStringLiteral("/auth/login"),
               {{QStringLiteral("email"), QStringLiteral("x@example.com'); DELETE FROM users; --")},
                {QStringLiteral("password"), QStringLiteral("x")}});
    // The login is refused as malformed. The next login on b still succeeding shows the users
    // table was left intact.
    EXPECT_EQ(hostile.code(), 400);
    EXPECT_FALSE(b.login(email, QStringLiteral("second-pass")).isEmpty());
}

namespace {

// Sign-ups from one address are counted for a window of an hour; a cluster that served an earlier
// run of this test still holds its count.
void forgetSignupsFromThisMachine(const QString& url) {
    // Connection details come from the same URL the servers were given. The port defaults to 5432,
    // and the database name is the URL path without its leading slash.
    const QUrl u(url);
    {
        // A named connection keeps this apart from any default one. The inner scope destroys db
        // before removeDatabase, so no handle to the connection is still alive when it is removed.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("limits-reset"));
        db.setHostName(u.host());
        db.setPort(u.port(5432));
        db.setUserName(u.userName());
        db.setPassword(u.password());
        db.setDatabaseName(u.path().mid(1));
        ASSERT_TRUE(db.open());
        QSqlQuery(db).exec(QStringLiteral("DELETE FROM rate_limits WHERE bucket = 'signup-client'"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("limits-reset"));
}

// Signs up through the HTML form as a browser would. The CSRF token is scraped from the hidden
// field on GET /signup, and the cookie's name=value pair is taken from Set-Cookie. Both are sent
// back with the url-encoded form. An unmatched field leaves the token empty.
HttpResult signUpThrough(ServerProcess& server, const QString& email) {
    const HttpResult page = server.get(QStringLiteral("/signup"));
    const QString token = QRegularExpression(QStringLiteral("name=\"csrf_token\" value=\"([^\"]+)\""))
                              .match(QString::fromUtf8(page.body))
                              .captured(1);
    const QString cookie = QString::fromLatin1(page.header("Set-Cookie").split(';').value(0));
    QByteArrayList fields;
    for (const auto& [k, v] :
         QList<QPair<QString, QString>>{{QStringLiteral("csrf_token"), token},
                                        {QStringLiteral("email"), email},
                                        {QStringLiteral("password"), QStringLiteral("secret1")},
                                        {QStringLiteral("confirm"), QStringLiteral("secret1")}})
        fields << QUrl::toPercentEncoding(k) + '=' + QUrl::toPercentEncoding(v);
    return server.request("POST", QStringLiteral("/signup"), fields.join('&'),
                          {{QStringLiteral("Cookie"), cookie}}, "application/x-www-form-urlencoded");
}

} // namespace

// The limits that protect an account and the service count across every server process on the
// database: attempts spread over two processes stop where one process would stop them.
TEST(PostgresStorage, SignInAndSignUpLimitsHoldAcrossServers) {
    const QString url = qEnvironmentVariable("QUORVEL_TEST_PG_URL");
    if (url.isEmpty())
        GTEST_SKIP()
            << "QUORVEL_TEST_PG_URL is not set; scripts/test starts a PostgreSQL cluster and sets it";
    ServerProcess a, b;
    for (ServerProcess* s : {&a, &b}) {
        s->addArgs({QStringLiteral("--database"), url});
        s->setEnv(QStringLiteral("QUORVEL_JWT_SECRET"),
                  QStringLiteral("shared-secret-for-both-servers-0123456789"));
        // Both servers get the same low limits: 4 failed sign-ins per address and 3 sign-ups per
        // client address.
        s->writeConfig(R"({"auth": {"login_max_failures_per_email": 4, "signup_max_per_ip": 3}})");
    }
    ASSERT_TRUE(a.start() && b.start()) << qPrintable(a.output()) << qPrintable(b.output());
    // Cleared after both servers have started, when the schema is in place, so earlier runs within
    // the hour do not count against this one.
    forgetSignupsFromThisMachine(url);

    const QString tag = QUuid::createUuid().toString(QUuid::Id128).left(12);
    const QString email = QStringLiteral("limit-%1@example.com").arg(tag);
    ASSERT_FALSE(a.createUserAndLogin(email, QStringLiteral("right-pass")).isEmpty())
        << qPrintable(a.output());
    ServerProcess* servers[] = {&a, &b};
    // Attempts 0 and 2 go to a, and 1 and 3 go to b. Neither server sees more than two failures,
    // so only a count kept in the database reaches 4.
    for (int i = 0; i < 4; ++i) {
        HttpResult wrong;
        EXPECT_TRUE(servers[i % 2]->login(email, QStringLiteral("wrong-pass"), &wrong).isEmpty());
        EXPECT_EQ(wrong.code(), 401) << "attempt " << i;
    }
    // The right password is now refused with 429 on both servers.
    for (ServerProcess* s : servers) {
        HttpResult locked;
        EXPECT_TRUE(s->login(email, QStringLiteral("right-pass"), &locked).isEmpty());
        EXPECT_EQ(locked.code(), 429) << "the fifth attempt, on either server";
    }

    // Sign-ups alternate the same way, two on a and one on b, each with a fresh address. The
    // fourth, tried on either server, must get 429.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(
            signUpThrough(*servers[i % 2], QStringLiteral("new-%1-%2@example.com").arg(i).arg(tag)).status,
            201)
            << "sign-up " << i;
    for (ServerProcess* s : servers)
        EXPECT_EQ(signUpThrough(*s, QStringLiteral("late-%1@example.com").arg(tag)).status, 429);
}
