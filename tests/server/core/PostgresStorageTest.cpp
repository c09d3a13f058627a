// The account flow against a real PostgreSQL (started by the test command), with two server
// processes sharing the database.
#include "support/ServerHarness.h"

#include <gtest/gtest.h>

#include <QUuid>

using namespace quorvel::test;

TEST(PostgresStorage, AccountFlowAcrossTwoServersOnOneDatabase) {
    const QString url = qEnvironmentVariable("QUORVEL_TEST_PG_URL");
    if (url.isEmpty())
        GTEST_SKIP()
            << "QUORVEL_TEST_PG_URL is not set; scripts/test starts a PostgreSQL cluster and sets it";
    const QByteArray secret = "shared-secret-for-both-servers-0123456789";
    ServerProcess a, b;
    for (ServerProcess* s : {&a, &b}) {
        s->addArgs({QStringLiteral("--database"), url});
        s->setEnv(QStringLiteral("QUORVEL_JWT_SECRET"), QString::fromLatin1(secret));
    }
    // Both start at once: the schema migration must be serialised between them.
    ASSERT_TRUE(a.start() && b.start()) << qPrintable(a.output()) << qPrintable(b.output());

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
    ASSERT_EQ(code.size(), 6);
    EXPECT_EQ(b.post(QStringLiteral("/auth/send_code"), {{QStringLiteral("email"), email}}).code(), 429)
        << "the interval between codes holds across servers";
    HttpResult reset = b.post(QStringLiteral("/auth/reset_password"),
                              {{QStringLiteral("email"), email},
                               {QStringLiteral("verification_code"), code},
                               {QStringLiteral("new_password"), QStringLiteral("second-pass")}});
    ASSERT_EQ(reset.code(), 200) << reset.body.constData();
    EXPECT_EQ(a.get(QStringLiteral("/auth/me"), auth).status, 401) << "revocation is seen by every server";
    EXPECT_FALSE(a.login(email, QStringLiteral("second-pass")).isEmpty());
    EXPECT_EQ(a.get(QStringLiteral("/health")).code(), 200);

    // Hostile strings stay data.
    HttpResult hostile =
        a.post(QStringLiteral("/auth/login"),
               {{QStringLiteral("email"), QStringLiteral("x@example.com'); DELETE FROM users; --")},
                {QStringLiteral("password"), QStringLiteral("x")}});
    EXPECT_EQ(hostile.code(), 400);
    EXPECT_FALSE(b.login(email, QStringLiteral("second-pass")).isEmpty());
}
