// The sign-up page through real form posts, and the static pages.
#include "ServerHarness.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QUrlQuery>

using namespace quorvel::test;

namespace {

// Holds what one GET of the sign-up page hands out: the token from the hidden field and the
// cookie. Every post must send the two back together.
struct Form {
    QString token;
    QString cookie; // "name=value"
};

// Takes the token from the page's hidden csrf_token input and the cookie from the Set-Cookie
// header. A page without that input gives an empty token, which the callers assert against.
Form fetchForm(ServerProcess& server) {
    HttpResult page = server.get(QStringLiteral("/signup"));
    Form f;
    const auto m = QRegularExpression(QStringLiteral("name=\"csrf_token\" value=\"([^\"]+)\""))
                       .match(QString::fromUtf8(page.body));
    f.token = m.captured(1);
    // Keeps only the part before the first ';', so "quorvel_csrf=abc; HttpOnly; SameSite=Strict"
    // becomes "quorvel_csrf=abc", ready to send back as a Cookie header.
    f.cookie = QString::fromLatin1(page.header("Set-Cookie").split(';').value(0));
    return f;
}

HttpResult submit(ServerProcess& server, const QList<QPair<QString, QString>>& fields,
                  const QString& cookie) {
    QByteArrayList pairs;
    for (const auto& [k, v] : fields)
        pairs << QUrl::toPercentEncoding(k) + '=' + QUrl::toPercentEncoding(v);
    Headers h;
    // An empty cookie sends no Cookie header at all, which is how the "no cookie" case is built.
    if (!cookie.isEmpty())
        h.append({QStringLiteral("Cookie"), cookie});
    return server.request("POST", QStringLiteral("/signup"), pairs.join('&'), h,
                          "application/x-www-form-urlencoded");
}

class SignupTest : public ::testing::Test {
protected:
    // A server that fails to start ends the test here and prints its output.
    void SetUp() override { ASSERT_TRUE(server.start()) << qPrintable(server.output()); }
    // Returns whatever the user command's "list" wrote into the buffer; the tests only search it
    // for addresses.
    QByteArray userList() {
        QByteArray list;
        server.userCommand({QStringLiteral("list")}, {}, &list);
        return list;
    }
    ServerProcess server;
};

} // namespace

TEST_F(SignupTest, FormIsAccessibleAndCreatesTheAccount) {
    HttpResult page = server.get(QStringLiteral("/signup"));
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(page.header("Content-Type").startsWith("text/html"));
    const QString html = QString::fromUtf8(page.body);
    // Each field needs both a label that points at it and an input with that id, so a label
    // without its control, or the reverse, fails and names the id.
    for (const char* id : {"email", "password", "confirm"}) {
        EXPECT_TRUE(html.contains(QStringLiteral("<label for=\"%1\"").arg(QLatin1String(id)))) << id;
        EXPECT_TRUE(html.contains(QStringLiteral("id=\"%1\"").arg(QLatin1String(id)))) << id;
    }
    EXPECT_TRUE(html.contains(QStringLiteral("lang=\"en\"")));
    EXPECT_TRUE(page.header("Set-Cookie").contains("HttpOnly"));
    EXPECT_TRUE(page.header("Set-Cookie").contains("SameSite=Strict"));

    // A second GET supplies the form for the post, so the server must accept this page's token and
    // cookie pair.
    const Form form = fetchForm(server);
    ASSERT_FALSE(form.token.isEmpty());
    HttpResult created = submit(server,
                                {{QStringLiteral("csrf_token"), form.token},
                                 {QStringLiteral("email"), QStringLiteral("new+user@example.com")},
                                 {QStringLiteral("password"), QStringLiteral("pass word!")},
                                 {QStringLiteral("confirm"), QStringLiteral("pass word!")}},
                                form.cookie);
    EXPECT_EQ(created.status, 201) << created.body.constData();
    EXPECT_FALSE(
        server.login(QStringLiteral("new+user@example.com"), QStringLiteral("pass word!")).isEmpty());

    // The same token and cookie are sent again. A 409 rather than a 403 shows the pair is still
    // accepted after a successful post, and the upper-cased address shows that duplicates are
    // found regardless of case.
    HttpResult duplicate = submit(server,
                                  {{QStringLiteral("csrf_token"), form.token},
                                   {QStringLiteral("email"), QStringLiteral("NEW+user@example.com")},
                                   {QStringLiteral("password"), QStringLiteral("another1")},
                                   {QStringLiteral("confirm"), QStringLiteral("another1")}},
                                  form.cookie);
    EXPECT_EQ(duplicate.status, 409);
    // The duplicate's password must not log in, so the refused sign-up left the first account's
    // password as it was.
    EXPECT_TRUE(server.login(QStringLiteral("new+user@example.com"), QStringLiteral("another1")).isEmpty());
}

TEST_F(SignupTest, ForgedOrInvalidSubmissionsCreateNothing) {
    const Form form = fetchForm(server);
    ASSERT_FALSE(form.token.isEmpty());
    QString forged = form.token;
    // Sets one character to 'A', or to 'B' when it already is 'A', so the forged token always
    // differs from the real one while keeping its length.
    forged[forged.size() - 2] =
        forged[forged.size() - 2] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    const QString email = QStringLiteral("mallory@example.com");
    auto fields = [&](const QString& token, const QString& password, const QString& confirm,
                      const QString& mail) {
        return QList<QPair<QString, QString>>{{QStringLiteral("csrf_token"), token},
                                              {QStringLiteral("email"), mail},
                                              {QStringLiteral("password"), password},
                                              {QStringLiteral("confirm"), confirm}};
    };
    struct Case {
        const char* name;
        QList<QPair<QString, QString>> fields;
        QString cookie;
        int status;
    };
    // The first four cases break the token pairing and expect 403; the last four carry a good pair
    // with bad input and expect 400. In "forged token in both" the cookie and the field agree, so
    // agreement alone does not get a post accepted.
    const QList<Case> cases = {
        {"no cookie", fields(form.token, QStringLiteral("secret1"), QStringLiteral("secret1"), email),
         QString(), 403},
        {"no field token", fields(QString(), QStringLiteral("secret1"), QStringLiteral("secret1"), email),
         form.cookie, 403},
        {"forged token in both", fields(forged, QStringLiteral("secret1"), QStringLiteral("secret1"), email),
         QStringLiteral("quorvel_csrf=") + forged, 403},
        {"cookie and field differ",
         fields(form.token, QStringLiteral("secret1"), QStringLiteral("secret1"), email),
         QStringLiteral("quorvel_csrf=") + forged, 403},
        {"short password", fields(form.token, QStringLiteral("12345"), QStringLiteral("12345"), email),
         form.cookie, 400},
        {"confirmation differs",
         fields(form.token, QStringLiteral("secret1"), QStringLiteral("secret2"), email), form.cookie, 400},
        {"bad address",
         fields(form.token, QStringLiteral("secret1"), QStringLiteral("secret1"), QStringLiteral("mallory@")),
         form.cookie, 400},
        {"markup in address",
         fields(form.token, QStringLiteral("secret1"), QStringLiteral("secret1"),
                QStringLiteral("<script>x</script>@example.com")),
         form.cookie, 400},
    };
    for (const Case& c : cases) {
        HttpResult r = submit(server, c.fields, c.cookie);
        EXPECT_EQ(r.status, c.status) << c.name;
        // Each refusal still comes back as a page with an alert region, not as a bare status.
        EXPECT_TRUE(r.body.contains("role=\"alert\"")) << c.name;
        // The markup case sends its address back in the page, so a raw "<script>" in any body
        // means input went out unescaped.
        EXPECT_FALSE(r.body.contains("<script>")) << c.name << ": echoed input is escaped";
    }
    // userList is called a second time only to print the list when the check fails.
    EXPECT_FALSE(userList().contains("mallory")) << userList().constData();
    // A JSON post is not a form post.
    HttpResult json = server.request("POST", QStringLiteral("/signup"), R"({"email":"x@example.com"})",
                                     {{QStringLiteral("Cookie"), form.cookie}});
    // A JSON body with a valid cookie but no form fields is refused as an unsupported media type.
    EXPECT_EQ(json.status, 415);
}

TEST_F(SignupTest, TheFormEchoesTheAddressAsTyped) {
    const Form form = fetchForm(server);
    // The address contains "%1" and "%5", which would change if the echo went through placeholder
    // substitution or percent-decoding.
    HttpResult r = submit(server,
                          {{QStringLiteral("csrf_token"), form.token},
                           {QStringLiteral("email"), QStringLiteral("a%1b%5@x.co")},
                           {QStringLiteral("password"), QStringLiteral("secret1")},
                           {QStringLiteral("confirm"), QStringLiteral("secret2")}},
                          form.cookie);
    // The mismatched confirmation makes the post fail, so the form comes back with the typed
    // address filled in.
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.contains("value=\"a%1b%5@x.co\"")) << r.body.constData();
    // Exactly two inputs carry minlength="6": the password and its confirmation.
    EXPECT_EQ(r.body.count("minlength=\"6\""), 2) << r.body.constData();
    EXPECT_TRUE(r.body.contains("At least 6 characters."));
}

TEST(SignupLimits, AccountsPerClientAddressAreLimited) {
    ServerProcess server;
    // With a limit of 2, the third account from the same client must be refused; all three posts
    // come from this one test process.
    server.writeConfig(R"({"auth": {"signup_max_per_ip": 2}})");
    ASSERT_TRUE(server.start()) << qPrintable(server.output());
    auto signUp = [&](const QString& email) {
        // Each attempt fetches a fresh form, so the refusal comes from the limit and not from a
        // reused token.
        const Form form = fetchForm(server);
        return submit(server,
                      {{QStringLiteral("csrf_token"), form.token},
                       {QStringLiteral("email"), email},
                       {QStringLiteral("password"), QStringLiteral("secret1")},
                       {QStringLiteral("confirm"), QStringLiteral("secret1")}},
                      form.cookie);
    };
    EXPECT_EQ(signUp(QStringLiteral("one@example.com")).status, 201);
    EXPECT_EQ(signUp(QStringLiteral("two@example.com")).status, 201);
    const HttpResult third = signUp(QStringLiteral("three@example.com"));
    EXPECT_EQ(third.status, 429);
    // The 429 page tells the user how many minutes to wait.
    EXPECT_TRUE(third.body.contains("Please try again in 60 minutes.")) << third.body.constData();
    QByteArray list;
    server.userCommand({QStringLiteral("list")}, {}, &list);
    EXPECT_TRUE(list.contains("two@example.com"));
    // The second account exists and the refused third one does not.
    EXPECT_FALSE(list.contains("three@example.com")) << list.constData();
}

TEST(StaticPages, TermsAndPrivacyComeFromConfiguredFiles) {
    ServerProcess server;
    const QString terms = server.dataDir() + QStringLiteral("/terms.html");
    const QString privacy = server.dataDir() + QStringLiteral("/privacy.txt");
    QFile t(terms), p(privacy);
    // Both files must open for writing before either is filled; the server reads them from the
    // configured paths when it starts.
    ASSERT_TRUE(t.open(QIODevice::WriteOnly) && p.open(QIODevice::WriteOnly));
    t.write("<!DOCTYPE html><title>Terms</title><p>Be nice.</p>");
    // The privacy file is plain text that contains angle brackets, while the terms file is HTML.
    p.write("We keep <little> data.");
    t.close();
    p.close();
    // The paths go into the JSON configuration through QString::arg, inserted exactly as they are.
    server.writeConfig(QStringLiteral(R"({"pages": {"terms_file": "%1", "privacy_file": "%2"}})")
                           .arg(terms, privacy)
                           .toUtf8());
    ASSERT_TRUE(server.start()) << qPrintable(server.output());
    HttpResult rt = server.get(QStringLiteral("/terms"));
    EXPECT_EQ(rt.status, 200);
    EXPECT_TRUE(rt.body.contains("Be nice."));
    HttpResult rp = server.get(QStringLiteral("/privacy"));
    EXPECT_EQ(rp.status, 200);
    // The plain-text page is served with its angle brackets escaped; the HTML terms page only
    // needs its text to appear.
    EXPECT_TRUE(rp.body.contains("We keep &lt;little&gt; data.")) << rp.body.constData();
}
