/*
 * Tests translation on the Apertium engine. It first covers the helpers that escape text into
 * Apertium's stream format, split mode-file pipelines into programs and arguments while refusing
 * shell syntax, and map installed mode files to two-letter language pairs. Most service tests
 * share one process-wide TranslationService, so its warm pipelines (long-running processes fed
 * request after request) start only once. MisbehavingEngine swaps the engine for sed and cat
 * scripts to exercise stalls and directions without a warm chain. The remaining tests cover
 * refusals and same-language pass-through, an upstream HTTP translator and the config loader.
 */
#include "TestSupport.h"

#include "translation/ApertiumText.h"
#include "translation/TranslationService.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

using quorvel::test::await;
using namespace quorvel::server;

namespace {

// A missing answer is reported here and turned into code 0, which matches no expected code, so
// callers need not unwrap the optional.
TranslationResult translateWith(TranslationService& service, const QString& text, const QString& source,
                                const QString& target) {
    const std::optional<TranslationResult> r = await(service.translate(text, source, target));
    EXPECT_TRUE(r.has_value()) << "no answer in time";
    return r.value_or(TranslationResult{0, QStringLiteral("no answer"), {}, {}});
}

// The installed engine, shared by the tests so that the warm pipelines start once.
TranslationService& installedEngine() {
    // Created on first use and never deleted, so the same instance and its processes serve every
    // test in the binary.
    static TranslationService* service = new TranslationService(TranslationConfig{});
    return *service;
}

} // namespace

TEST(ApertiumText, StreamEscapingRoundTripsEveryReservedCharacter) {
    // The cases cover the backslash and every bracket and marker character, control characters,
    // text already shaped like stream markup, and characters outside the Basic Multilingual Plane.
    const QString cases[] = {
        QStringLiteral("plain words"),
        QStringLiteral(R"(\ [ ] ^ $ / @ < > { })"),
        QStringLiteral("tab\there, line\nbreak, tilde ~ and \x01 control"),
        QStringLiteral("[[wordbound]] ^lu<n>$ escaped\\$"),
        QStringLiteral("中文。emoji 🎉"),
    };
    for (const QString& text : cases) {
        const QString stream = apertium::toStream(text);
        EXPECT_EQ(apertium::fromStream(stream), text) << text.toStdString();
        // Outside blanks no reserved character may stand unescaped, or the analyser reads it as markup.
        bool inBlank = false;
        for (qsizetype i = 0; i < stream.size(); ++i) {
            const QChar c = stream.at(i);
            // A backslash escapes the next character, so that character is skipped. '[' and ']'
            // open and close a blank, and reserved characters inside a blank are not checked.
            if (c == u'\\') {
                ++i;
            } else if (c == u'[' || c == u']') {
                inBlank = c == u'[';
            } else if (!inBlank) {
                EXPECT_FALSE(QStringLiteral("^$/@<>{}~").contains(c)) << stream.toStdString();
            }
        }
    }
}

TEST(ApertiumText, PipelineParsingTakesWordsAndPipesOnly) {
    // $1 and $2 are filled from the second argument or dropped. Here $2 disappears from the tagger
    // stage and $1 becomes "-n" in the last stage. Quoted paths keep their spaces and lose their
    // quotes.
    const auto stages = apertium::parsePipeline(
        QStringLiteral(
            "lt-proc -z '/a b/x.bin' | apertium-tagger -z -g $2 '/p.prob' | lt-proc -z $1 \"/g.bin\""),
        QStringLiteral("-n"));
    ASSERT_TRUE(stages.has_value());
    ASSERT_EQ(stages->size(), 3);
    EXPECT_EQ(stages->at(0).program, QStringLiteral("lt-proc"));
    EXPECT_EQ(stages->at(0).arguments, (QStringList{"-z", "/a b/x.bin"}));
    EXPECT_EQ(stages->at(1).arguments, (QStringList{"-z", "-g", "/p.prob"}));
    EXPECT_EQ(stages->at(2).arguments, (QStringList{"-z", "-n", "/g.bin"}));

    // The whole line is refused for anything a shell would interpret: separators, command
    // substitution, redirection, &&, an unterminated quote, an empty stage, or a variable other
    // than $1 and $2, quoted or not.
    const char* refused[] = {
        "lt-proc a; rm -rf /",   "lt-proc $(cat x)", "lt-proc `id`",      "lt-proc a > out", "lt-proc a && b",
        "lt-proc 'unterminated", "lt-proc a | | b",  "lt-proc \"$HOME\"", "lt-proc $HOME",
    };
    for (const char* line : refused)
        EXPECT_FALSE(apertium::parsePipeline(QString::fromLatin1(line), QStringLiteral("-n")).has_value())
            << line;
}

TEST(ApertiumModes, DiscoveryMapsWhisperCodesAndPrefersPlainModes) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Empty .mode files are enough for discovery. Three-letter and two-letter codes both map to
    // two-letter pairs, so eng-spa gives en-es and es-pt_BR gives es-pt. xx-yy, eco-fr-es, eng-eng
    // and README do not appear in the result.
    for (const char* name : {"eng-spa", "spa-eng_US", "spa-eng", "es-pt_BR", "eco-fr-es", "xx-yy",
                             "eng-cat_valencia", "cat-eng", "eng-eng", "README"}) {
        QFile f(dir.filePath(QString::fromLatin1(name) + QStringLiteral(".mode")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // The result maps each two-letter pair to the base name of the mode file that serves it.
    const QHash<QString, QString> modes = apertium::discoverModes(dir.path());
    const QHash<QString, QString> expected{
        {"en-es", "eng-spa"},          {"es-en", "spa-eng"}, // the plain mode, not the _US variant
        {"es-pt", "es-pt_BR"},                               // a variant stands in when nothing else serves
        {"en-ca", "eng-cat_valencia"}, {"ca-en", "cat-eng"},
    };
    EXPECT_EQ(modes, expected);
}

TEST(TranslationService, DiscoversTheInstalledDirectionsUnderWhisperCodes) {
    // This depends on the Apertium language data installed where the tests run, including en-es,
    // en-ca, es-pt and es-fr in both directions.
    const QStringList pairs = installedEngine().supportedPairs();
    for (const char* pair : {"en-es", "es-en", "en-ca", "ca-en", "es-pt", "pt-es", "fr-es", "es-fr"})
        EXPECT_TRUE(pairs.contains(QString::fromLatin1(pair)))
            << pair << " missing from " << pairs.join(',').toStdString();
    EXPECT_EQ(installedEngine().modeFor("en", "es"), QStringLiteral("eng-spa"));
    EXPECT_EQ(installedEngine().modeFor("ca", "en"), QStringLiteral("cat-eng"));
}

TEST(TranslationService, TranslatesEnglishToSpanishWithoutUnknownWordMarks) {
    // "xyzzy" is unknown to the dictionaries. It must come through as written, without the *, # or
    // @ marks Apertium puts on unknown or failed words. The detected language repeats the given
    // source.
    const TranslationResult r = translateWith(
        installedEngine(), QStringLiteral("The cat is big and the xyzzy dog sleeps."), "en", "es");
    ASSERT_EQ(r.code, 200) << r.message.toStdString();
    EXPECT_TRUE(r.translatedText.contains(QStringLiteral("gato"))) << r.translatedText.toStdString();
    EXPECT_TRUE(r.translatedText.contains(QStringLiteral("perro"))) << r.translatedText.toStdString();
    EXPECT_TRUE(r.translatedText.contains(QStringLiteral("xyzzy")));
    EXPECT_FALSE(r.translatedText.contains(u'*') || r.translatedText.contains(u'#') ||
                 r.translatedText.contains(u'@'))
        << r.translatedText.toStdString();
    EXPECT_EQ(r.detectedSourceLanguage, QStringLiteral("en"));
    EXPECT_EQ(r.dataJson().value("translated_text").toString(), r.translatedText);
}

TEST(TranslationService, MarkupCharactersInTheTextComeBackLiterally) {
    // Text that looks like the engine's own stream format must neither break the pipeline nor vanish.
    const QString text =
        QStringLiteral("The price is $5 [q7] for q7/z9 <q7> {x} ^y ~z \\ @q7.\nThe house is red.");
    const TranslationResult r = translateWith(installedEngine(), text, "en", "es");
    ASSERT_EQ(r.code, 200) << r.message.toStdString();
    for (const char* piece : {"$5", "[q7]", "q7/z9", "<q7>", "{x}", "^y", "~z", "\\", "@q7", "\n"}) {
        EXPECT_TRUE(r.translatedText.contains(QString::fromUtf8(piece)))
            << piece << " lost: " << r.translatedText.toStdString();
    }
    // The ordinary sentence after the line break is still translated.
    EXPECT_TRUE(r.translatedText.contains(QStringLiteral("casa")));

    // The pipeline is still in step afterwards.
    const TranslationResult next =
        translateWith(installedEngine(), QStringLiteral("The dog is small."), "en", "es");
    EXPECT_TRUE(next.translatedText.contains(QStringLiteral("perro"))) << next.translatedText.toStdString();
}

TEST(TranslationService, ConcurrentRequestsEachGetTheirOwnTranslation) {
    const QList<QPair<QString, QString>> cases{
        {"The dog is small.", "perro"}, {"The house is red.", "casa"},  {"The water is cold.", "agua"},
        {"The book is new.", "libro"},  {"The city is old.", "ciudad"},
    };
    // All five requests start before any is awaited, so they are in flight together on the en-es
    // pipeline. Each answer must hold its own sentence's key word, which fails if replies get
    // matched to the wrong request.
    QList<QFuture<TranslationResult>> futures;
    for (const auto& c : cases)
        futures << installedEngine().translate(c.first, "en", "es");
    for (qsizetype i = 0; i < cases.size(); ++i) {
        const std::optional<TranslationResult> r = await(futures[i]);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->code, 200);
        EXPECT_TRUE(r->translatedText.contains(cases[i].second))
            << cases[i].first.toStdString() << " -> " << r->translatedText.toStdString();
    }
}

TEST(TranslationService, EveryInstalledDirectionTranslatesThroughItsWarmPipeline) {
    const QHash<QString, QString> sentence{
        {"en", "The house is big."}, {"es", "La casa es grande."},    {"ca", "La casa és gran."},
        {"pt", "A casa é grande."},  {"fr", "La maison est grande."},
    };
    // Only directions whose source language has a sample sentence are tried. Each must answer 200
    // with non-empty text that differs from the input.
    for (const QString& pair : installedEngine().supportedPairs()) {
        const QString source = pair.section(u'-', 0, 0);
        const QString target = pair.section(u'-', 1, 1);
        if (!sentence.contains(source))
            continue;
        const TranslationResult r = translateWith(installedEngine(), sentence[source], source, target);
        EXPECT_EQ(r.code, 200) << pair.toStdString() << ": " << r.message.toStdString();
        EXPECT_FALSE(r.translatedText.trimmed().isEmpty()) << pair.toStdString();
        EXPECT_NE(r.translatedText, sentence[source]) << pair.toStdString();
    }
}

TEST(TranslationService, OneProcessPerRequestGivesTheWarmResult) {
    TranslationConfig config;
    // With warm off, every request starts its own pipeline, and its output must match the shared
    // warm engine's word for word.
    config.warm = false;
    TranslationService cold(config);
    const QString text = QStringLiteral("The children read a long book in the garden.");
    const TranslationResult viaCold = translateWith(cold, text, "en", "es");
    const TranslationResult viaWarm = translateWith(installedEngine(), text, "en", "es");
    ASSERT_EQ(viaCold.code, 200) << viaCold.message.toStdString();
    EXPECT_EQ(viaCold.translatedText, viaWarm.translatedText);
}

TEST(TranslationService, ACaretAloneOrAtTheEndComesBackAndHoldsNobodyUp) {
    // Blocks ending in '^' used to vanish inside the warm chain, which then waited for them until
    // the request timed out, with everyone else's requests queued behind.
    for (const QString& text : {QStringLiteral("^"), QStringLiteral("dog ^"), QStringLiteral("^^"),
                                QStringLiteral("^ ^ ^"), QStringLiteral("The dog ^ sleeps ^")}) {
        // A plain request is queued right behind each caret text. Both must finish within 10 s,
        // and every '^' must come back, so no caret is dropped or left waiting in the chain.
        QFuture<TranslationResult> caret = installedEngine().translate(text, "en", "es");
        QFuture<TranslationResult> next =
            installedEngine().translate(QStringLiteral("The dog is small."), "en", "es");
        const std::optional<TranslationResult> r = await(caret, 10000);
        ASSERT_TRUE(r.has_value()) << text.toStdString();
        EXPECT_EQ(r->code, 200) << text.toStdString() << ": " << r->message.toStdString();
        EXPECT_EQ(r->translatedText.count(u'^'), text.count(u'^')) << r->translatedText.toStdString();
        const std::optional<TranslationResult> n = await(next, 10000);
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(n->translatedText, QStringLiteral("El perro es pequeño."))
            << "after " << text.toStdString();
    }
}

// Failure paths need an engine that misbehaves on demand: stand-in modes built from sed and cat.
class MisbehavingEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir(dir.path()).mkdir("modes"));
        // Tallies the blocks it answered ("…:I", "…:II"), so the answers tell which process served
        // them; a block with "hang" in it is never answered.
        write("eng-spa", "sed -u -e '/hang/d' -e 'x;s/$/I/;x;G;s/\\x00/:/;s/\\n/:/'");
        // "cat -z" does not exist, so no warm chain can be built for this one; plain cat still echoes.
        write("spa-eng", "cat");
        config.apertiumDir = dir.path();
        config.timeoutMs = 20000; // the warm chain's stall limit is a quarter of it
    }
    // Each mode file holds a single pipeline line, which the service reads the way it reads a real
    // one.
    void write(const char* mode, const char* pipeline) {
        QFile f(QDir(dir.path()).filePath(QStringLiteral("modes/%1.mode").arg(QLatin1String(mode))));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(pipeline) + "\n");
    }
    QTemporaryDir dir;
    TranslationConfig config;
};

TEST_F(MisbehavingEngine, OneWarmChainServesRequestAfterRequest) {
    TranslationService service(config);
    EXPECT_EQ(translateWith(service, QStringLiteral("first [one]"), "en", "es").translatedText,
              QStringLiteral("first [one]:I"));
    EXPECT_EQ(translateWith(service, QStringLiteral("second"), "en", "es").translatedText,
              QStringLiteral("second:II"))
        << "the second request must reach the process that served the first";
}

TEST_F(MisbehavingEngine, AStuckBlockGoesToItsOwnProcessAndTheQueueMovesOn) {
    TranslationService service(config);
    // This first request warms the chain. The hanging block then stalls it past the stall limit, a
    // quarter of 20,000 ms or 5,000 ms, which is well inside the 15 s wait for "after".
    ASSERT_EQ(translateWith(service, QStringLiteral("warm"), "en", "es").translatedText,
              QStringLiteral("warm:I"));
    QFuture<TranslationResult> stuck = service.translate(QStringLiteral("please hang"), "en", "es");
    QFuture<TranslationResult> after = service.translate(QStringLiteral("after"), "en", "es");
    // Without the stall limit "after" would wait for the stuck block's full timeout and share its fate.
    const std::optional<TranslationResult> a = await(after, 15000);
    ASSERT_TRUE(a.has_value()) << "held up by the stuck block";
    EXPECT_EQ(a->code, 200) << a->message.toStdString();
    // Tallied once: a fresh chain, so nothing the stuck one still held can be read as this answer.
    EXPECT_EQ(a->translatedText, QStringLiteral("after:I"));
    // The stuck block got its own process; this stand-in drops it there too, answering nothing.
    const std::optional<TranslationResult> s = await(stuck, 15000);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->code, 200) << s->message.toStdString();
    // sed deletes the hanging line, so its one-off process ends with no output, and that still
    // counts as 200 with empty text.
    EXPECT_EQ(s->translatedText, QString());
}

TEST_F(MisbehavingEngine, WithoutAWarmChainEachRequestRunsItsOwnProcess) {
    // spa-eng is plain cat, which echoes its input, so the one-off process for each request must
    // return the text exactly, markup characters and line breaks included.
    TranslationService service(config);
    for (const QString& text :
         {QStringLiteral("uno"), QStringLiteral("dos [2] ^$"), QStringLiteral("tres\ncuatro")}) {
        const TranslationResult r = translateWith(service, text, "es", "en");
        EXPECT_EQ(r.code, 200) << r.message.toStdString();
        EXPECT_EQ(r.translatedText, text);
    }
}

TEST(TranslationService, RefusalsAndPassThrough) {
    TranslationConfig config;
    // maxChars counts characters, not UTF-16 units. Ten emoji pass although they are 20 units,
    // while 11 digits give 413.
    config.maxChars = 10;
    TranslationService service(config);
    struct Case {
        QString text, source, target;
        int code;
        QString message; // exact when given
        QString translated;
    };
    const QString emoji10 = QString(QStringLiteral("🎉")).repeated(10); // 10 characters, 20 UTF-16 units
    // An unsupported pair names both codes in the message, even a code that holds shell text. An
    // empty code gives 400, and so does a NUL, even when source equals target. A same-language
    // request is compared case-insensitively and returns the text unchanged with message "ok",
    // even for languages with no installed mode. The length check also applies before
    // pass-through.
    const Case cases[] = {
        {"Hello.", "en", "de", 400, QStringLiteral("Unsupported language pair: en → de"), {}},
        {"Hello.", "xx", "es", 400, QStringLiteral("Unsupported language pair: xx → es"), {}},
        {"Hello.",
         "en; rm -rf /",
         "es",
         400,
         QStringLiteral("Unsupported language pair: en; rm -rf / → es"),
         {}},
        {"Hello.", "en", "", 400, {}, {}},
        {"Hello.", "", "es", 400, {}, {}},
        {QStringLiteral("nul") + QChar(0) + QStringLiteral("here"), "en", "es", 400, {}, {}},
        {QString(QChar(0)), "en", "en", 400, {}, {}},
        {"01234567890", "en", "en", 413, {}, {}},
        {"0123456789", "en", "EN", 200, QStringLiteral("ok"), "0123456789"},
        {emoji10, "fr", "fr", 200, QStringLiteral("ok"), emoji10},
        {"[x] ^y$", "es", "es", 200, QStringLiteral("ok"), "[x] ^y$"},
    };
    for (const Case& c : cases) {
        const TranslationResult r = translateWith(service, c.text, c.source, c.target);
        const std::string label = (c.source + "→" + c.target + ": " + c.text).toStdString();
        EXPECT_EQ(r.code, c.code) << label << " / " << r.message.toStdString();
        EXPECT_FALSE(r.message.isEmpty()) << label;
        if (!c.message.isEmpty()) {
            EXPECT_EQ(r.message, c.message) << label;
        }
        if (c.code == 200) {
            EXPECT_EQ(r.translatedText, c.translated) << label;
        }
    }
}

TEST(TranslationService, UpstreamIsCalledWithTheTextAndItsAnswersAreChecked) {
    quorvel::test::ScriptedHttpPeer peer;
    TranslationConfig config;
    config.upstreamUrl = peer.baseUrl() + QStringLiteral("/");
    config.upstreamApiKey = QStringLiteral("k-123");
    config.timeoutMs = 2000;
    TranslationService service(config);

    peer.body = R"({"translatedText":"Hola mundo","detectedLanguage":{"confidence":90,"language":"en"}})";
    // An empty source is sent as "auto", the key travels in the JSON body as api_key, and the
    // detected language is read from detectedLanguage.language.
    TranslationResult r = translateWith(service, QStringLiteral("Hello world"), "", "es");
    ASSERT_EQ(r.code, 200) << r.message.toStdString();
    EXPECT_EQ(r.translatedText, QStringLiteral("Hola mundo"));
    EXPECT_EQ(r.detectedSourceLanguage, QStringLiteral("en"));
    EXPECT_EQ(peer.last.path, QByteArray("/translate"));
    const QJsonObject sent = peer.last.json();
    EXPECT_EQ(sent.value("q").toString(), QStringLiteral("Hello world"));
    EXPECT_EQ(sent.value("source").toString(), QStringLiteral("auto"));
    EXPECT_EQ(sent.value("target").toString(), QStringLiteral("es"));
    EXPECT_EQ(sent.value("api_key").toString(), QStringLiteral("k-123"));

    struct Answer {
        int status;
        QByteArray body;
        int code;
    };
    // An upstream 400 is passed on as 400. A 200 without translatedText, a non-JSON body and an
    // upstream 500 all become 502.
    const Answer answers[] = {
        {400, R"({"error":"de is not supported"})", 400},
        {200, R"({"translated":"x"})", 502},
        {200, "not json", 502},
        {500, R"({"error":"boom"})", 502},
    };
    for (const Answer& a : answers) {
        peer.status = a.status;
        peer.body = a.body;
        r = translateWith(service, QStringLiteral("Hello"), "en", "de");
        EXPECT_EQ(r.code, a.code) << a.body.toStdString();
        EXPECT_FALSE(r.message.isEmpty());
    }

    // A silent peer runs past timeoutMs (2,000) and the request gives 504.
    peer.silent = true;
    r = translateWith(service, QStringLiteral("Hello"), "en", "es");
    EXPECT_EQ(r.code, 504) << r.message.toStdString();
}

TEST(TranslationConfig, ReadsDottedOrSlashedKeysAndNamesBadValues) {
    QString error;
    // Keys may use '/' or '.' after "translation". preload is a comma-separated list whose entries
    // are trimmed of spaces.
    TranslationConfig c = TranslationConfig::fromMap({{"translation/max_chars", "1200"},
                                                      {"translation.warm", "false"},
                                                      {"translation/preload", "en-es, es-en"}},
                                                     &error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(c.maxChars, 1200);
    EXPECT_FALSE(c.warm);
    EXPECT_EQ(c.preload, (QStringList{"en-es", "es-en"}));

    // A negative number, a non-boolean, an ftp URL or a non-numeric timeout each give an error
    // that begins with the offending key as written.
    for (const QVariantMap& bad :
         {QVariantMap{{"translation.max_chars", "-5"}}, QVariantMap{{"translation.warm", "maybe"}},
          QVariantMap{{"translation.upstream_url", "ftp://x"}},
          QVariantMap{{"translation.timeout_ms", "soon"}}}) {
        error.clear();
        TranslationConfig::fromMap(bad, &error);
        EXPECT_TRUE(error.startsWith(bad.firstKey())) << error.toStdString();
    }
}
