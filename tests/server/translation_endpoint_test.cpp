// /translation/translate through the real server process and the installed Apertium.
#include "ServerHarness.h"

#include <gtest/gtest.h>

using namespace quorvel::test;

namespace {

// Each test gets a server with a 40-character limit and the en-es pair preloaded, plus a signed-in
// user whose token translate sends.
class TranslationEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        server.writeConfig(R"({"translation": {"max_chars": 40, "preload": "en-es"}})");
        ASSERT_TRUE(server.start()) << qPrintable(server.output());
        token = server.createUserAndLogin(QStringLiteral("translate@example.com"), QStringLiteral("secret1"));
        ASSERT_FALSE(token.isEmpty());
    }

    // With withToken false the Authorization header is left out, which the refusal test relies on.
    HttpResult translate(const QJsonObject& body, bool withToken = true) {
        Headers h;
        if (withToken)
            h.append({QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token});
        return server.post(QStringLiteral("/translation/translate"), body, h);
    }

    ServerProcess server;
    QString token;
};

} // namespace

TEST_F(TranslationEndpoint, TranslatesEnglishToSpanish) {
    const HttpResult r = translate({{"text", "The cat is big and the dog sleeps."},
                                    {"target_language", "es"},
                                    {"source_language", "en"}});
    ASSERT_EQ(r.status, 200) << r.body.constData();
    EXPECT_EQ(r.code(), 200) << r.body.constData();
    // Checks only the two nouns, not the whole sentence.
    const QString text = r.data().value("translated_text").toString();
    EXPECT_TRUE(text.contains(QStringLiteral("gato")) && text.contains(QStringLiteral("perro")))
        << r.body.constData();
    // When source_language is given, detected_source_language repeats it.
    EXPECT_EQ(r.data().value("detected_source_language").toString(), QStringLiteral("en"));
}

TEST_F(TranslationEndpoint, RefusalsAndPassThroughInTheEnvelope) {
    struct Case {
        QJsonObject body;
        int code;
        QString message; // exact when given
        QString translated;
    };
    // Unsupported pairs name both codes in the message. 41 'a's are one more than the 40 allowed
    // and give 413. en to en returns the text untouched, brackets, caret and dollar included.
    const QList<Case> cases{
        {{{"text", "Hello."}, {"target_language", "de"}, {"source_language", "en"}},
         400,
         QStringLiteral("Unsupported language pair: en → de"),
         {}},
        {{{"text", "Hello."}, {"target_language", "es"}, {"source_language", "klingon"}},
         400,
         QStringLiteral("Unsupported language pair: klingon → es"),
         {}},
        {{{"text", QString(41, u'a')}, {"target_language", "es"}, {"source_language", "en"}}, 413, {}, {}},
        {{{"text", "[Keep] ^this$ as it is."}, {"target_language", "en"}, {"source_language", "en"}},
         200,
         QStringLiteral("ok"),
         QStringLiteral("[Keep] ^this$ as it is.")},
    };
    for (const Case& c : cases) {
        const HttpResult r = translate(c.body);
        // Every case, refusals included, has HTTP status 200; the outcome is in the envelope code.
        EXPECT_EQ(r.status, 200) << r.body.constData();
        EXPECT_EQ(r.code(), c.code) << r.body.constData();
        EXPECT_FALSE(r.message().isEmpty());
        // Cases with an empty message only require that some message is present.
        if (!c.message.isEmpty()) {
            EXPECT_EQ(r.message(), c.message);
        }
        if (c.code == 200) {
            EXPECT_EQ(r.data().value("translated_text").toString(), c.translated);
        }
    }
}

TEST_F(TranslationEndpoint, RequiresASignedInUser) {
    const HttpResult r =
        translate({{"text", "Hello."}, {"target_language", "es"}, {"source_language", "en"}}, false);
    // Unlike the refusals in the envelope, a missing token gives HTTP 401 as the status itself.
    EXPECT_EQ(r.status, 401) << r.body.constData();
}

TEST_F(TranslationEndpoint, ACaretIsTranslatedAndHoldsNobodyUp) {
    // A text of '^' once stalled the shared pipeline until it timed out, with other users'
    // requests waiting behind it.
    auto body = [](const char* text) {
        return QJsonObject{{"text", text}, {"target_language", "es"}, {"source_language", "en"}};
    };
    // The three requests go out together on the server's port, and answers are collected within a
    // limit of 10000, so a stalled request shows up as a missing or failed answer. The answers are
    // read in the order the requests were sent.
    const QList<HttpResult> answers = sendAllAtOnce(
        server.port(),
        {rawJsonPost(QStringLiteral("/translation/translate"), body("^"), token),
         rawJsonPost(QStringLiteral("/translation/translate"), body("The dog is small."), token),
         rawJsonPost(QStringLiteral("/translation/translate"), body("dog ^"), token)},
        10000);
    ASSERT_EQ(answers.size(), 3);
    EXPECT_EQ(answers[0].code(), 200) << answers[0].body.constData();
    // A lone caret comes back as itself.
    EXPECT_EQ(answers[0].data().value("translated_text").toString(), QStringLiteral("^"));
    EXPECT_EQ(answers[1].code(), 200) << answers[1].body.constData();
    EXPECT_EQ(answers[1].data().value("translated_text").toString(), QStringLiteral("El perro es pequeño."));
    EXPECT_EQ(answers[2].code(), 200) << answers[2].body.constData();
    // The caret after the word stays in place, and the word is translated and capitalised.
    EXPECT_EQ(answers[2].data().value("translated_text").toString(), QStringLiteral("Perro ^"));
}
