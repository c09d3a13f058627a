/*
 * Tests the stored JSON form of User, the conversion from the backend's user JSON, the one-letter
 * initial and the email format check, all without a server. Times are compared as UTC, and stored
 * dates are seconds since 2001-01-01 UTC.
 */
#include "accounts/User.h"
#include "accounts/AuthenticationManager.h"
#include "support/Printers.h"

#include <QJsonDocument>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

// An unreadable or non-object text yields an empty object, because a null QJsonDocument gives an
// empty object.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// 00:01:40.500 on 2001-01-01 UTC is 100.5 seconds after the epoch used in the stored form. A user
// without a date stores no createdAt key and still reads back equal.
TEST(UserTest, StoredFormUsesPropertyNamesAndSecondsSince2001) {
    const User user{QStringLiteral("u1"), QStringLiteral("ann@example.com"), QStringLiteral("Ann"),
                    QDateTime(QDate(2001, 1, 1), QTime(0, 1, 40, 500), QTimeZone::utc())};
    const QJsonObject stored = user.toJson();
    EXPECT_EQ(stored.value("id").toString(), QStringLiteral("u1"));
    EXPECT_EQ(stored.value("email").toString(), QStringLiteral("ann@example.com"));
    EXPECT_EQ(stored.value("name").toString(), QStringLiteral("Ann"));
    EXPECT_DOUBLE_EQ(stored.value("createdAt").toDouble(), 100.5);
    EXPECT_EQ(User::fromJsonBytes(user.toJsonBytes()), user);

    const User withoutDate{QStringLiteral("u2"), QStringLiteral("b@example.com"), QString(), std::nullopt};
    EXPECT_FALSE(withoutDate.toJson().contains("createdAt"));
    EXPECT_EQ(User::fromJsonBytes(withoutDate.toJsonBytes()), withoutDate);
}

// From the cases: id, email and name are required as strings, though name may be empty. Extra keys
// and negative dates are accepted. A top-level array or text that is not JSON is refused.
TEST(UserTest, StoredFormReadingRules) {
    const struct {
        const char* json;
        bool readable;
    } cases[] = {
        {R"({"id":"1","email":"a@b.co","name":"A"})", true},
        {R"({"id":"1","email":"a@b.co","name":"","extra":[1,2]})", true},
        {R"({"id":"1","email":"a@b.co","name":"A","createdAt":-3.25})", true},
        {R"({"id":"1","email":"a@b.co"})", false},
        {R"({"id":1,"email":"a@b.co","name":"A"})", false},
        {R"({"email":"a@b.co","name":"A"})", false},
        {R"(["id","email","name"])", false},
        {R"(not json)", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(User::fromJsonBytes(c.json).has_value(), c.readable) << c.json;
}

// The name is the nickname whenever the key is present, even when empty. Otherwise it is the text
// before the first '@', the whole address when there is none, and empty for "@example.com".
TEST(UserTest, BackendUserBecomesUserWithNicknameOrAddressPart) {
    const struct {
        const char* json;
        const char* name;
    } cases[] = {
        {R"({"id":"1","email":"ann@example.com","nickname":"Annie"})", "Annie"},
        {R"({"id":"1","email":"ann@example.com"})", "ann"},
        {R"({"id":"1","email":"no-at-sign"})", "no-at-sign"},
        {R"({"id":"1","email":"ann@example.com","nickname":""})", ""},
        {R"({"id":"1","email":"@example.com"})", ""},
        {R"({"id":"1","email":"a@b@c.com"})", "a"},
    };
    for (const auto& c : cases) {
        const std::optional<BackendUser> user = BackendUser::fromJson(json(c.json));
        ASSERT_TRUE(user) << c.json;
        EXPECT_EQ(user->toUser().name, QString::fromUtf8(c.name)) << c.json;
    }
}

// Both created_at and createdAt are read, and offsets are converted to UTC: 14:30:45.250+02:00
// becomes 12:30:45.250Z. A date without a time, or a missing id or email, rejects the user.
TEST(UserTest, BackendUserReadingRules) {
    const std::optional<BackendUser> snake =
        BackendUser::fromJson(json(R"({"id":"7","email":"x@y.io","created_at":"2024-05-01T12:30:45Z"})"));
    ASSERT_TRUE(snake && snake->createdAt);
    EXPECT_EQ(*snake->createdAt, QDateTime(QDate(2024, 5, 1), QTime(12, 30, 45), QTimeZone::utc()));
    const std::optional<BackendUser> camel = BackendUser::fromJson(
        json(R"({"id":"7","email":"x@y.io","createdAt":"2024-05-01T14:30:45.250+02:00"})"));
    ASSERT_TRUE(camel && camel->createdAt);
    EXPECT_EQ(*camel->createdAt, QDateTime(QDate(2024, 5, 1), QTime(12, 30, 45, 250), QTimeZone::utc()));
    EXPECT_EQ(camel->toUser().createdAt, camel->createdAt);

    EXPECT_FALSE(BackendUser::fromJson(json(R"({"email":"x@y.io"})")));
    EXPECT_FALSE(BackendUser::fromJson(json(R"({"id":"7"})")));
    EXPECT_FALSE(BackendUser::fromJson(json(R"({"id":"7","email":"x@y.io","created_at":"2024-05-01"})")));
}

TEST(UserTest, InitialIsTheNamesFirstCharacterUpperCasedOrNothing) {
    const struct {
        const char* name;
        const char* initial;
    } cases[] = {{"ann", "A"},   {"Ben", "B"},   {"", ""},
                 {"émile", "É"}, {"山田", "山"}, {"e\u0301va", "E\u0301"}};
    for (const auto& c : cases) {
        const User user{QStringLiteral("1"), QStringLiteral("x@y.io"), QString::fromUtf8(c.name),
                        std::nullopt};
        EXPECT_EQ(user.initial(), QString::fromUtf8(c.initial)) << c.name;
    }
}

// From the cases: the domain needs a dot and a final part of at least two letters, with no digits.
// One '@', no spaces and ASCII only are required, and upper case is allowed.
TEST(UserTest, EmailFormat) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"ann@example.com", true},
        {"Ann.Lee+notes@Mail.Example.ORG", true},
        {"a_b%c-d@sub-domain.example.io", true},
        {"ann@example.c", false},
        {"ann @example.com", false},
        {"ann@example.com ", false},
        {"@example.com", false},
        {"ann@exa@mple.com", false},
        {"ann@example", false},
        {"ann@example.c0m", false},
        {"", false},
        {"änn@example.com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AuthenticationManager::isValidEmail(QString::fromUtf8(c.text)), c.valid) << c.text;
}

} // namespace
