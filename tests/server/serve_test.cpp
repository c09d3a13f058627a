// Starting the service: HTTPS, refused unsafe set-ups, the command line and administration.
#include "ServerHarness.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>

using namespace quorvel::test;

namespace {

// Outcome of one run of the server binary; exitCode stays -1 when the process did not exit
// normally, so a crash or a kill after the timeout never reads as exit 0.
struct RunResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the binary once with the given arguments, feeds input on standard input and collects both
// output streams, for commands that are expected to finish on their own.
RunResult runServer(const QStringList& args, const QByteArray& input = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The signing key is dropped from the inherited environment so a value set in the caller's
    // shell cannot change what the command prints or accepts.
    env.remove(QStringLiteral("QUORVEL_SIGNING_KEY"));
    p.setProcessEnvironment(env);
    p.start(ServerProcess::binary(), args);
    p.write(input);
    // Closing standard input gives a command that reads a password end of input at once, so it
    // does not wait out the 15 s limit.
    p.closeWriteChannel();
    // A server that unexpectedly starts is stopped after a while and counts as a failure.
    if (!p.waitForFinished(15000)) {
        p.kill();
        p.waitForFinished();
    }
    // For a killed or crashed process the exit status is abnormal and exitCode is not meaningful,
    // hence -1.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

} // namespace

TEST(Serve, HttpsWithTheGivenCertificate) {
    ServerProcess server;
    QString cert, key;
    ASSERT_TRUE(makeSelfSignedCertificate(server.dataDir(), &cert, &key));
    server.setInsecureHttp(false);
    server.addArgs({QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), key});
    ASSERT_TRUE(server.start()) << qPrintable(server.output());
    EXPECT_TRUE(server.baseUrl().startsWith(QLatin1String("https://127.0.0.1:")));

    // The client does not yet trust the self-signed certificate, so the TLS handshake fails and no
    // HTTP status arrives at all (status 0).
    HttpResult untrusted = server.get(QStringLiteral("/health"));
    EXPECT_EQ(untrusted.status, 0) << "a client that does not trust the certificate is refused";
    // With the certificate as the trusted CA the same request completes the handshake.
    server.setCaFile(cert);
    HttpResult trusted = server.get(QStringLiteral("/health"));
    EXPECT_EQ(trusted.status, 200) << qPrintable(trusted.transportError);
    EXPECT_EQ(trusted.code(), 200);
    // Plain HTTP on the TLS port gets nothing useful.
    EXPECT_FALSE(server.raw("GET /api/v1/health HTTP/1.1\r\n\r\n", 2000).contains("200 OK"));
}

// Every case must stop before listening, exit non-zero and name the problem on standard error; the
// expected message is matched as a substring.
TEST(Serve, UnsafeOrIncompleteSetupsAreRefused) {
    QTemporaryDir dir;
    const QString d = dir.path();
    QString cert, key;
    ASSERT_TRUE(makeSelfSignedCertificate(d, &cert, &key));
    struct Case {
        const char* name;
        QStringList args;
        const char* message;
    };
    const QList<Case> cases = {
        // Development answers carry reset codes: anyone who could reach them could take any account.
        {"development mode on all interfaces",
         {"serve", "--data-dir", d, "--listen", "0.0.0.0:0", "--tls-cert", cert, "--tls-key", key, "--dev"},
         "--dev is only allowed on a loopback address"},
        {"plain HTTP on all interfaces",
         {"serve", "--data-dir", d, "--listen", "0.0.0.0:0", "--insecure-http"},
         "loopback"},
        {"no TLS and no --insecure-http",
         {"serve", "--data-dir", d, "--listen", "127.0.0.1:0"},
         "--tls-cert"},
        {"missing certificate file",
         {"serve", "--data-dir", d, "--listen", "127.0.0.1:0", "--tls-cert", d + "/none.pem", "--tls-key",
          d + "/none.key"},
         "certificate"},
        {"no data directory", {"serve", "--listen", "127.0.0.1:0", "--insecure-http"}, "--data-dir"},
        {"bad database URL",
         {"serve", "--data-dir", d, "--listen", "127.0.0.1:0", "--insecure-http", "--database",
          "mysql://x/y"},
         "postgresql://"},
        {"unknown option", {"serve", "--data-dir", d, "--bogus"}, "unknown option"},
        {"short token secret",
         {"serve", "--data-dir", d, "--listen", "127.0.0.1:0", "--insecure-http"},
         "32 bytes"},
    };
    for (const Case& c : cases) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // This case's arguments would start the server as they are; only the environment differs,
        // so the case is picked out by name and given a 9-byte secret, below the 32 bytes
        // required.
        if (QByteArray(c.name) == "short token secret")
            env.insert(QStringLiteral("QUORVEL_JWT_SECRET"), QStringLiteral("too-short"));
        p.setProcessEnvironment(env);
        p.start(ServerProcess::binary(), c.args);
        // Still running after 15 s means the set-up was accepted, which fails the case.
        ASSERT_TRUE(p.waitForFinished(15000)) << c.name << ": the server started anyway";
        EXPECT_NE(p.exitCode(), 0) << c.name;
        const QByteArray err = p.readAllStandardError();
        EXPECT_TRUE(err.contains(c.message)) << c.name << ": " << err.constData();
        // "listening" on standard output would show the server got as far as binding its address.
        EXPECT_FALSE(p.readAllStandardOutput().contains("listening")) << c.name;
    }
}

// Settings are listed in section/key form, the same spelling an INI file uses, alongside options
// and the user subcommands.
TEST(Serve, HelpDocumentsEveryOptionAndSetting) {
    const RunResult help = runServer({QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* item : {"--listen",
                             "--data-dir",
                             "--config",
                             "--tls-cert",
                             "--tls-key",
                             "--insecure-http",
                             "--dev",
                             "--database",
                             "user add",
                             "user list",
                             "user delete",
                             "QUORVEL_SIGNING_KEY",
                             "signing/key",
                             "auth/token_ttl",
                             "google/client_id",
                             "smtp/host",
                             "translation/upstream_url",
                             "summary/upstream_url",
                             "version/<platform>/latest_version",
                             "server/max_body_bytes"})
        EXPECT_TRUE(help.out.contains(item)) << item;
}

// With no secret configured the server writes one to the data directory; a token issued before the
// restart is only accepted afterwards if the same secret is read back from that file.
TEST(Serve, GeneratedSecretIsPrivateAndSurvivesRestarts) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << qPrintable(server.output());
    const QString token =
        server.createUserAndLogin(QStringLiteral("kim@example.com"), QStringLiteral("secret1"));
    ASSERT_FALSE(token.isEmpty());
    const QFileInfo secret(server.dataDir() + QStringLiteral("/jwt_secret"));
    ASSERT_TRUE(secret.exists());
    // The mask keeps only group and other read/write bits; any of them set would give a non-zero
    // result.
    EXPECT_EQ(secret.permissions() &
                  (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              0);
    ASSERT_TRUE(server.start()) << qPrintable(server.output()); // restart on the same data directory
    EXPECT_EQ(server
                  .get(QStringLiteral("/auth/me"),
                       {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token}})
                  .status,
              200);
}

// User commands run against the data directory without the server started; the password is read as
// one line from standard input.
TEST(UserAdministration, AddListDelete) {
    ServerProcess server;
    QByteArray out;
    EXPECT_EQ(server.userCommand({QStringLiteral("add"), QStringLiteral("lee@example.com")}, "lee-password\n",
                                 &out),
              0)
        << out.constData();
    // A second add for an existing address is refused, as are a 5-character password and an
    // address without an @.
    EXPECT_NE(server.userCommand({QStringLiteral("add"), QStringLiteral("lee@example.com")},
                                 "other-password\n", &out),
              0);
    EXPECT_NE(
        server.userCommand({QStringLiteral("add"), QStringLiteral("short@example.com")}, "12345\n", &out), 0);
    EXPECT_NE(
        server.userCommand({QStringLiteral("add"), QStringLiteral("not-an-address")}, "long-enough\n", &out),
        0);
    ASSERT_EQ(server.userCommand({QStringLiteral("list")}, {}, &out), 0);
    EXPECT_TRUE(out.contains("lee@example.com"));
    // The refused short-password add must leave no account behind.
    EXPECT_FALSE(out.contains("short@example.com"));
    EXPECT_FALSE(out.contains("lee-password")) << "the list never shows secrets";

    // The server starts only now, so the account made by the offline command is visible to it.
    ASSERT_TRUE(server.start()) << qPrintable(server.output());
    const QString token = server.login(QStringLiteral("lee@example.com"), QStringLiteral("lee-password"));
    ASSERT_FALSE(token.isEmpty());
    // Deleting while the server runs must invalidate tokens already issued, so token checks depend
    // on the account still existing.
    EXPECT_EQ(server.userCommand({QStringLiteral("delete"), QStringLiteral("lee@example.com")}, {}, &out), 0)
        << out.constData();
    EXPECT_EQ(server
                  .get(QStringLiteral("/auth/me"),
                       {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token}})
                  .status,
              401)
        << "a deleted account's token is refused";
    // Deleting an address that no longer exists is an error, not a silent success.
    EXPECT_NE(server.userCommand({QStringLiteral("delete"), QStringLiteral("lee@example.com")}, {}, &out), 0);
}

TEST(Serve, TwoProcessesShareOnePortWhenAskedTo) {
    // Binding port 0 lets the OS pick a free port; closing the probe frees it for the servers to
    // bind.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const QString listen = QStringLiteral("127.0.0.1:%1").arg(probe.serverPort());
    probe.close();
    ServerProcess a, b;
    for (ServerProcess* s : {&a, &b}) {
        // Both processes must ask for port reuse; one asking alone does not let them share.
        s->writeConfig(R"({"server": {"reuse_port": true}})");
        s->addArgs({QStringLiteral("--listen"), listen});
    }
    ASSERT_TRUE(a.start()) << qPrintable(a.output());
    ASSERT_TRUE(b.start()) << qPrintable(b.output());
    EXPECT_EQ(a.port(), b.port());
    EXPECT_EQ(a.get(QStringLiteral("/health")).status, 200);
    // Without the setting the port stays exclusive.
    ServerProcess c;
    c.addArgs({QStringLiteral("--listen"), listen});
    // The third process has no reuse setting, so binding the taken port fails within 5 s and it
    // reports "cannot listen".
    EXPECT_FALSE(c.start(5000));
    EXPECT_TRUE(c.output().contains(QLatin1String("cannot listen"))) << qPrintable(c.output());
}

// Checks precedence: the environment beats the file for the signing key, the command line beats
// the file for the listen address, and file values nothing overrides (the 2h token lifetime) still
// apply.
TEST(Serve, IniConfigurationWithEnvironmentAndCommandLineOverrides) {
    ServerProcess server;
    const QString ini = server.dataDir() + QStringLiteral("/server.ini");
    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[signing]\nkey=key-from-the-file-key-from-the-file-key-from-the\n"
            "[auth]\ntoken_ttl=2h\n"
            "[server]\nlisten=127.0.0.1:1\n");
    f.close();
    // The file's listen address (port 1) loses against the harness's --listen 127.0.0.1:0.
    server.addArgs({QStringLiteral("--config"), ini});
    server.setEnv(QStringLiteral("QUORVEL_SIGNING_KEY"),
                  QStringLiteral("key-from-the-environment-key-from-the-environ"));
    ASSERT_TRUE(server.start()) << qPrintable(server.output());

    const QString token =
        server.createUserAndLogin(QStringLiteral("ini@example.com"), QStringLiteral("secret1"));
    ASSERT_FALSE(token.isEmpty());
    // A token has three dot-separated base64url parts; the second is the JSON claims, decoded here
    // without verifying the signature.
    const QJsonObject claims =
        QJsonDocument::fromJson(
            QByteArray::fromBase64(token.toLatin1().split('.').value(1), QByteArray::Base64UrlEncoding))
            .object();
    // 2h from the file is 2 × 3600 = 7200 seconds between issue and expiry.
    EXPECT_EQ(claims.value(QStringLiteral("exp")).toInteger() -
                  claims.value(QStringLiteral("iat")).toInteger(),
              7200);

    // The signature covers the full path as the server sees it, with the /api/v1 prefix that
    // request() adds to the relative path.
    const QString path = QStringLiteral("/api/v1/ai/generate");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Sends a signed request whose X-Hash is computed with the given key over method, path and
    // timestamp; the current timestamp keeps it within any freshness window.
    auto generate = [&](const QByteArray& key) {
        return server
            .request("POST", QStringLiteral("/ai/generate"),
                     R"({"prompt":"x\n\nTranscript:\nOne sentence here."})",
                     {{QStringLiteral("X-Client-ID"), QStringLiteral("3")},
                      {QStringLiteral("X-Timestamp"), QString::number(now)},
                      {QStringLiteral("X-Hash"), QString::fromLatin1(signatureFor("POST", path, now, key))},
                      {QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token}})
            .status;
    };
    // Only the environment's key produces an accepted signature; the file's key getting 401 shows
    // the file value was overridden.
    EXPECT_EQ(generate("key-from-the-environment-key-from-the-environ"), 200);
    EXPECT_EQ(generate("key-from-the-file-key-from-the-file-key-from-the"), 401);
}
