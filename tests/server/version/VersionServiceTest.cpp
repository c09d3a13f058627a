/*
 * Tests version parsing and comparison, the service that answers version checks from a configured
 * release, and the configuration that builds that service. compareVersions returns a sign, or no
 * value for an invalid string, and each table row is checked in both argument orders.
 * VersionConfig::fromMap reports problems through its error string, and a VersionService is built
 * only after that string is found empty. check returns an outcome, a message and the update flag,
 * and dataJson turns the result into the answer's data object.
 */
#include "OutcomePrinter.h"

#include "version/VersionService.h"

#include <gtest/gtest.h>

using namespace quorvel::server;

// Each row gives the expected sign of a compared with b.
TEST(VersionCompare, Table) {
    struct Row {
        const char* a;
        const char* b;
        int expected;
    };
    // Leading zeros are read as numbers, so "01.002" equals "1.2". The last row uses 23-digit
    // components, beyond any 64-bit integer, which must still compare by value.
    const Row rows[] = {
        {"1.0.0", "1.0.0", 0},
        {"1.2", "1.2.0", 0}, // a missing component is 0
        {"1", "1.0.0.0", 0},
        {"1.2.0", "1.10.0", -1}, // numeric, not text
        {"2.0.0", "1.99.99", 1},
        {"1.0.1", "1.0", 1},
        {"1.0.0-beta", "1.0.0", -1}, // a pre-release ranks below its release
        {"1.0.0-rc.1", "1.0", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, // numbers below words
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-beta", "1.0.0-alpha", 1},
        {"1.0.0-rc.1", "0.9.9", 1},
        {"v1.2.3", "1.2.3", 0},
        {"1.2.3+build.7", "1.2.3+build.9", 0}, // build metadata does not count
        {"01.002", "1.2", 0},
        {"99999999999999999999999.0", "99999999999999999999998.9", 1}, // no overflow
    };
    for (const Row& r : rows) {
        EXPECT_EQ(VersionService::compareVersions(r.a, r.b), r.expected) << r.a << " vs " << r.b;
        // Swapping the arguments must negate the result, so each row is also checked in reverse
        // order.
        EXPECT_EQ(VersionService::compareVersions(r.b, r.a), -r.expected) << r.b << " vs " << r.a;
    }
    // Empty strings, words, empty components, stray separators, spaces, commas, a sign, trailing
    // text and a version with very many components must all be rejected.
    for (const char* bad :
         {"", "abc", "1..2", "1.2.", ".1", "1.2-", "1.2.3-be ta", "1,2", "-1.0", "1.0; DROP TABLE",
          "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0"}) {
        EXPECT_FALSE(VersionService::isValidVersion(bad)) << bad;
        // An invalid string gives no comparison at all rather than a sign.
        EXPECT_FALSE(VersionService::compareVersions(bad, "1.0").has_value()) << bad;
    }
}

TEST(VersionService, AnswersFromTheConfiguredRelease) {
    QString error;
    // Keys may use either '/' or '.' as the separator. The platform "Linux" is matched by the
    // lower-case "linux" below, just as "MacOS" matches "macos".
    const VersionConfig config =
        VersionConfig::fromMap({{"version/macos/latest_version", "1.4.0"},
                                {"version/macos/update_url", "https://example.org/download"},
                                {"version/macos/release_notes", "Faster transcription"},
                                {"version/macos/message", "Version 1.4 is out"},
                                {"version.Linux.latest_version", "2.0.0-rc.1"}},
                               &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    const VersionService service(config);

    struct Row {
        const char* current;
        const char* platform;
        Outcome outcome;
        bool update;
    };
    // The linux release is 2.0.0-rc.1, so 1.9.9 gets an update while 2.0.0, which ranks above that
    // pre-release, does not. An empty platform is not found.
    const Row rows[] = {
        {"1.3.9", "macos", Outcome::Ok, true},        {"1.4", "macos", Outcome::Ok, false},
        {"1.4.1", "macos", Outcome::Ok, false},       {"1.4.0-beta", "MacOS", Outcome::Ok, true},
        {"1.9.9", "linux", Outcome::Ok, true},        {"2.0.0", "linux", Outcome::Ok, false},
        {"1.0", "windows", Outcome::NotFound, false}, {"1.0", "", Outcome::NotFound, false},
        {"one", "macos", Outcome::Invalid, false},
    };
    for (const Row& row : rows) {
        // "37" is the build number; the later calls leave it out.
        const VersionCheckResult r = service.check(row.current, row.platform, "37");
        EXPECT_EQ(r.outcome, row.outcome) << row.current << " on " << row.platform;
        // Each row's result carries a message, refusals included.
        EXPECT_FALSE(r.message.isEmpty());
        if (row.outcome == Outcome::Ok) {
            EXPECT_EQ(r.isUpdateAvailable, row.update) << row.current << " on " << row.platform;
        }
    }

    const QJsonObject data = service.check("1.3.0", "macos").dataJson();
    const QJsonObject info = data.value("version_info").toObject();
    EXPECT_EQ(info.value("current_version").toString(), QStringLiteral("1.3.0"));
    EXPECT_EQ(info.value("latest_version").toString(), QStringLiteral("1.4.0"));
    EXPECT_EQ(info.value("is_update_available"), QJsonValue(true));
    EXPECT_EQ(info.value("update_url").toString(), QStringLiteral("https://example.org/download"));
    EXPECT_EQ(info.value("release_notes").toString(), QStringLiteral("Faster transcription"));
    EXPECT_EQ(data.value("message").toString(), QStringLiteral("Version 1.4 is out"));
    // Optional fields that are not configured stay out of the answer.
    const QJsonObject linuxData = service.check("1.0", "linux").dataJson();
    EXPECT_FALSE(linuxData.contains("message"));
    EXPECT_FALSE(linuxData.value("version_info").toObject().contains("update_url"));
}

TEST(VersionConfig, RefusesAPlatformWithoutAUsableLatestVersion) {
    // Four maps that must each be refused: a platform without latest_version, an unparsable
    // latest_version, an unknown key, and a value set on "version.macos" itself.
    for (const QVariantMap& bad :
         {QVariantMap{{"version.macos.update_url", "https://x"}},
          QVariantMap{{"version.macos.latest_version", "latest"}},
          QVariantMap{{"version.macos.latest_version", "1.0"}, {"version.macos.colour", "red"}},
          QVariantMap{{"version.macos.latest_version", "1.0"}, {"version.macos", "1.0"}}}) {
        QString error;
        // The returned config is discarded; only the error is checked, and it must start with the
        // platform's key prefix.
        VersionConfig::fromMap(bad, &error);
        EXPECT_TRUE(error.startsWith(QStringLiteral("version.macos"))) << error.toStdString();
    }
}
