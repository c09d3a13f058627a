// /version/check through the real server process, with releases from its configuration file.
#include "support/ServerHarness.h"

#include <gtest/gtest.h>

using namespace quorvel::test;

// Only macos has a release configured, so the server knows no other platform.
TEST(VersionEndpoint, DecidesByTheConfiguredReleaseOfThePlatform) {
    ServerProcess server;
    server.writeConfig(R"({"version": {"macos": {"latest_version": "1.4.0",
                                                 "update_url": "https://example.org/quorvel/download",
                                                 "release_notes": "Faster transcription",
                                                 "message": "Quorvel 1.4 is here"}}})");
    ASSERT_TRUE(server.start()) << qPrintable(server.output());

    struct Case {
        QJsonObject body;
        int code;
        bool update;
    };
    // 1.3.2 is below 1.4.0, "1.4" equals it, and a beta of 1.4.0 ranks below it. 2.0.0 is above
    // it. windows has no release and gives 404, and an unparsable version gives 400.
    const QList<Case> cases{
        {{{"current_version", "1.3.2"}, {"platform", "macos"}, {"build_number", "37"}}, 200, true},
        {{{"current_version", "1.4"}, {"platform", "macos"}}, 200, false},
        {{{"current_version", "1.4.0-beta.3"}, {"platform", "macos"}}, 200, true},
        {{{"current_version", "2.0.0"}, {"platform", "macos"}}, 200, false},
        {{{"current_version", "1.0.0"}, {"platform", "windows"}}, 404, false},
        {{{"current_version", "not-a-version"}, {"platform", "macos"}}, 400, false},
    };
    for (const Case& c : cases) {
        const HttpResult r = server.post(QStringLiteral("/version/check"), c.body);
        // Refusals also arrive as HTTP 200, with the outcome in the envelope.
        ASSERT_EQ(r.status, 200) << r.body.constData();
        EXPECT_EQ(r.code(), c.code) << r.body.constData();
        // The field checks apply to 200 answers only.
        if (c.code != 200)
            continue;
        const QJsonObject info = r.data().value("version_info").toObject();
        EXPECT_EQ(info.value("is_update_available"), QJsonValue(c.update)) << r.body.constData();
        // The current version is echoed as sent, so "1.4" is not rewritten to "1.4.0".
        EXPECT_EQ(info.value("current_version").toString(), c.body.value("current_version").toString());
        EXPECT_EQ(info.value("latest_version").toString(), QStringLiteral("1.4.0"));
        EXPECT_EQ(info.value("update_url").toString(),
                  QStringLiteral("https://example.org/quorvel/download"));
        EXPECT_EQ(info.value("release_notes").toString(), QStringLiteral("Faster transcription"));
        EXPECT_EQ(r.data().value("message").toString(), QStringLiteral("Quorvel 1.4 is here"));
    }
}

// A latest_version that is not a version makes the start fail, and the output names the offending
// key.
TEST(VersionEndpoint, AMalformedReleaseInTheConfigurationStopsTheStart) {
    ServerProcess server;
    server.writeConfig(R"({"version": {"macos": {"latest_version": "soon"}}})");
    // start is given a limit of 10000, so a refused start ends within that bound.
    EXPECT_FALSE(server.start(10000));
    EXPECT_TRUE(server.output().contains(QStringLiteral("version.macos.latest_version")))
        << qPrintable(server.output());
}
