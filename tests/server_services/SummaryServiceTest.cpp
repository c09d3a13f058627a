/*
 * Tests the built-in extractive summarizer and the SummaryService, which either uses it or
 * forwards the prompt to an upstream chat-completions endpoint. The summarizer tests follow the
 * path of a prompt: the transcript is pulled out after its label, split into sentences in several
 * scripts, ranked, cut to a sentence count, given a localized heading and escaped as Markdown.
 * parseSummary and expectSentencesInOrder read the Markdown back and check that every bullet is a
 * verbatim transcript sentence in spoken order. The service tests drive generate through await and
 * cover refusals (400, 413), checks on upstream answers (502), timeouts (504) and the config
 * loader.
 */
#include "TestSupport.h"

#include "summary/ExtractiveSummarizer.h"
#include "summary/SummaryService.h"

#include <QJsonArray>

using quorvel::test::await;
using namespace quorvel::server;

namespace {

// The prompt exactly as the application wraps a note's transcription.
QString appPrompt(const QString& transcript) {
    // The label "Transcript:" begins its own line here, which is the form transcriptFromPrompt
    // recognizes; everything after it is the transcript.
    return QStringLiteral(
               "Please generate a concise summary of the following transcription content, including main "
               "points and key information. Use clear and concise language to summarize and highlight "
               "important content. IMPORTANT: You must respond in the same language as the transcript "
               "content.\n\nTranscript:\n") +
           transcript;
}

// Most of these twelve sentences share words such as "launch", "app" and "meeting". Indices 2, 6
// and 9 are asides that share only function words with the rest, and the ranking test expects them
// to be left out.
const QStringList kEnglish{
    QStringLiteral("Welcome everyone to the planning meeting for the mobile app launch."),
    QStringLiteral("The launch of the mobile app is planned for the first week of March."),
    QStringLiteral("By the way, the coffee machine on the third floor is broken again."),
    QStringLiteral("Marketing needs the final app screenshots two weeks before the launch."),
    QStringLiteral("The budget for the launch campaign is forty thousand euros."),
    QStringLiteral("Anna will prepare the app store texts and the launch campaign budget report."),
    QStringLiteral("Parking permits expire on Friday."),
    QStringLiteral("The testing team found three critical bugs in the mobile app last week."),
    QStringLiteral("All critical bugs must be fixed before the app launch in March."),
    QStringLiteral("Lunch today is pizza."),
    QStringLiteral("We will meet again next Monday to review the launch plan."),
    QStringLiteral("Thank you all for coming to the launch planning meeting."),
};

// These eight sentences end in 。, ！ or ？ with no space after them, so only the full-width
// terminators can split them. Indices 2 and 6 are unrelated asides.
const QStringList kChinese{
    QStringLiteral("今天的会议讨论新产品的发布计划。"),
    QStringLiteral("新产品计划在三月第一周正式发布！"),
    QStringLiteral("食堂明天中午提供饺子。"),
    QStringLiteral("市场部需要在发布前两周拿到产品截图。"),
    QStringLiteral("测试团队上周在新产品中发现了三个严重问题？"),
    QStringLiteral("所有严重问题必须在产品发布前修复。"),
    QStringLiteral("停车证周五到期。"),
    QStringLiteral("我们下周一再开会检查产品发布计划。"),
};

// heading comes only from a first line that starts with "## ". bullets are every line that starts
// with "- ", with that prefix removed.
struct Parsed {
    QString heading;
    QStringList bullets;
};

// No unescaping is done, so bullets keep escapes such as "\#". An empty heading means the first
// line was not a "## " heading.
Parsed parseSummary(const QString& markdown) {
    Parsed p;
    const QStringList lines = markdown.split(u'\n');
    if (!lines.isEmpty() && lines.first().startsWith(QStringLiteral("## ")))
        p.heading = lines.first().mid(3);
    for (const QString& line : lines) {
        if (line.startsWith(QStringLiteral("- ")))
            p.bullets << line.mid(2);
    }
    return p;
}

// Every bullet is one of the transcript's sentences, untouched, and they keep the order in which they were
// said.
void expectSentencesInOrder(const QStringList& bullets, const QStringList& sentences) {
    // Starting at -1 lets the first bullet be any sentence, index 0 included. Each later bullet
    // needs a strictly larger index, so a repeated bullet fails too.
    qsizetype previous = -1;
    for (const QString& b : bullets) {
        const qsizetype at = sentences.indexOf(b);
        ASSERT_GE(at, 0) << "not a sentence of the transcript: " << b.toStdString();
        EXPECT_GT(at, previous) << "out of order: " << b.toStdString();
        previous = at;
    }
}

} // namespace

TEST(ExtractiveSummarizer, FindsTheTranscriptAfterItsLabel) {
    // The application's prompt puts the label alone on its line, so the result is exactly the text
    // after "Transcript:\n".
    EXPECT_EQ(ExtractiveSummarizer::transcriptFromPrompt(appPrompt(QStringLiteral("One.\nTwo."))),
              QStringLiteral("One.\nTwo."));
    // A label that does not start a line is not recognized, and the whole prompt becomes the
    // transcript.
    EXPECT_EQ(ExtractiveSummarizer::transcriptFromPrompt(QStringLiteral("Just text. Transcript: inline")),
              QStringLiteral("Just text. Transcript: inline"));
    // A label with nothing after it gives an empty transcript, not the prompt.
    EXPECT_EQ(ExtractiveSummarizer::transcriptFromPrompt(QStringLiteral("Intro\nTranscript:")), QString());
    // Only the first label counts; a later one belongs to the transcript.
    EXPECT_EQ(ExtractiveSummarizer::transcriptFromPrompt(QStringLiteral("Transcript:\nA.\nTranscript:\nB.")),
              QStringLiteral("A.\nTranscript:\nB."));
}

TEST(ExtractiveSummarizer, SplitsSentencesInEveryScript) {
    // A dot inside a number or a name does not end a sentence. Runs of terminators and closing
    // quotes stay with the sentence they end, while an ellipsis followed by a space does end one.
    // Line breaks end sentences, and surrounding whitespace is trimmed. CJK terminators and the
    // full-width period split even without a following space. Text made only of punctuation gives
    // no sentences.
    const QList<QPair<QString, QStringList>> cases{
        {"It costs 3.5 euros. See example.com now! Really?",
         {"It costs 3.5 euros.", "See example.com now!", "Really?"}},
        {"Wait... what?! Fine.", {"Wait...", "what?!", "Fine."}},
        {"He said \"stop.\" Then left.", {"He said \"stop.\"", "Then left."}},
        {"first line\nsecond line\r\n\n  third  ", {"first line", "second line", "third"}},
        {"我们开会。你来吗？来！", {"我们开会。", "你来吗？", "来！"}},
        {"他说：“好。”然后走了。", {"他说：“好。”", "然后走了。"}},
        {"全角句点．下一句", {"全角句点．", "下一句"}},
        {"日本語です。English after.", {"日本語です。", "English after."}},
        {"1. First item. 2. Second item", {"1. First item.", "2. Second item"}},
        {"... !!! ?", {}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ExtractiveSummarizer::splitSentences(text), expected) << text.toStdString();
}

TEST(ExtractiveSummarizer, EnglishSummaryKeepsCentralSentencesInOrder) {
    // Joining with spaces means the sentence boundaries come only from the terminators.
    const std::optional<QString> md = ExtractiveSummarizer::summarize(kEnglish.join(u' '));
    ASSERT_TRUE(md.has_value());
    ASSERT_TRUE(md->startsWith(QStringLiteral("## Summary\n\n"))) << md->toStdString();
    const Parsed p = parseSummary(*md);
    EXPECT_EQ(p.bullets.size(), 3) << "a fifth of 12 sentences, but at least 3";
    expectSentencesInOrder(p.bullets, kEnglish);
    // Asides that share no words with the rest are what a ranking by similarity leaves out.
    for (const QString& aside : {kEnglish[2], kEnglish[6], kEnglish[9]})
        EXPECT_FALSE(p.bullets.contains(aside)) << aside.toStdString();
}

TEST(ExtractiveSummarizer, KeepsAFifthOfTheSentencesBetweenThreeAndTen) {
    // Each pair is (sentences, bullets kept). Below three sentences, every sentence is kept. From
    // there the count is a fifth, at least 3 and at most 10: 22 gives 4 and 23 gives 5, which fits
    // rounding 4.4 down and 4.6 up, and 49 (9.8) already reaches the cap.
    const QList<QPair<int, int>> cases{{1, 1},  {2, 2},  {4, 3},   {22, 4},
                                       {23, 5}, {30, 6}, {49, 10}, {120, 10}};
    for (const auto& [sentences, kept] : cases) {
        QStringList text;
        for (int i = 0; i < sentences; ++i)
            text << QStringLiteral("Point %1 concerns item%1 and the shared plan.").arg(i);
        const std::optional<QString> md = ExtractiveSummarizer::summarize(text.join(u' '));
        ASSERT_TRUE(md.has_value()) << sentences;
        EXPECT_EQ(parseSummary(*md).bullets.size(), kept) << sentences << " sentences";
    }
}

TEST(ExtractiveSummarizer, ChineseSummaryStaysInChinese) {
    // Joined with no separator, as Chinese is written, so the splitter must find every boundary at
    // a full-width terminator alone.
    const std::optional<QString> md = ExtractiveSummarizer::summarize(kChinese.join(QString()));
    ASSERT_TRUE(md.has_value());
    const Parsed p = parseSummary(*md);
    EXPECT_EQ(p.heading, QStringLiteral("摘要")) << md->toStdString();
    EXPECT_EQ(p.bullets.size(), 3);
    expectSentencesInOrder(p.bullets, kChinese);
    for (const QString& aside : {kChinese[2], kChinese[6]})
        EXPECT_FALSE(p.bullets.contains(aside)) << aside.toStdString();
}

TEST(ExtractiveSummarizer, LongTranscriptsAreRankedThroughout) {
    // 3,000 sentences: only the middle third talks about one subject, the rest are unrelated one-word
    // notes. The key sentences must come from the middle, however far into the transcript it lies.
    QStringList sentences;
    // Middle sentences share "launch budget", "mobile app" and "week", while each outer note
    // "Q<i>x." is unique, so only middle sentences have others to resemble.
    for (int i = 0; i < 3000; ++i) {
        sentences << (i >= 1000 && i < 2000
                          ? QStringLiteral("The launch budget of the mobile app grows in week %1.").arg(i)
                          : QStringLiteral("Q%1x.").arg(i));
    }
    const std::optional<QString> md = ExtractiveSummarizer::summarize(sentences.join(u' '));
    ASSERT_TRUE(md.has_value());
    const Parsed p = parseSummary(*md);
    // A fifth of 3,000 is far above the cap, so exactly 10 bullets remain.
    EXPECT_EQ(p.bullets.size(), 10);
    expectSentencesInOrder(p.bullets, sentences);
    for (const QString& b : p.bullets)
        EXPECT_TRUE(b.startsWith(QStringLiteral("The launch budget"))) << b.toStdString();
}

TEST(ExtractiveSummarizer, HeadingFollowsTheTranscriptLanguage) {
    // Spanish, French, Japanese and Korean transcripts each get a fixed heading in their own
    // language.
    const QList<QPair<QString, QString>> cases{
        {"El equipo presentó el plan del proyecto. Los costes del proyecto son altos. El plan se revisará en "
         "marzo "
         "con todo el equipo.",
         "Resumen"},
        {"Le projet est prêt pour la démonstration. Nous présentons le projet aux clients. La démonstration "
         "est "
         "prévue pour lundi.",
         "Résumé"},
        {"今日は新しい計画について話します。計画は来月始まります。", "要約"},
        {"오늘 회의에서 새 계획을 논의했습니다. 계획은 다음 달에 시작됩니다.", "요약"},
    };
    for (const auto& [text, heading] : cases) {
        const std::optional<QString> md = ExtractiveSummarizer::summarize(text);
        ASSERT_TRUE(md.has_value());
        EXPECT_EQ(parseSummary(*md).heading, heading) << md->toStdString();
    }
    // No known language: the heading is made of the transcript's own words, so it keeps its script.
    const std::optional<QString> russian =
        ExtractiveSummarizer::summarize(QStringLiteral("Проект начнётся в марте. Бюджет проекта утверждён."));
    ASSERT_TRUE(russian.has_value());
    const QString heading = parseSummary(*russian).heading;
    EXPECT_FALSE(heading.isEmpty());
    // The fallback heading may contain digits, spaces or punctuation, but every letter must be
    // Cyrillic.
    for (QChar c : heading)
        EXPECT_TRUE(!c.isLetter() || c.script() == QChar::Script_Cyrillic) << heading.toStdString();
}

TEST(ExtractiveSummarizer, SentencesThatLookLikeMarkdownStayPlainBullets) {
    // Each line becomes its own sentence. A leading "#", "1." or ">" is backslash-escaped in the
    // bullet, so a Markdown renderer shows it as text rather than as a heading, numbered list or
    // quote.
    const std::optional<QString> md =
        ExtractiveSummarizer::summarize(QStringLiteral("# not a heading\n1. not a list\n> no quote"));
    ASSERT_TRUE(md.has_value());
    EXPECT_TRUE(md->contains(QStringLiteral("- \\# not a heading\n"))) << md->toStdString();
    EXPECT_TRUE(md->contains(QStringLiteral("- 1\\. not a list\n"))) << md->toStdString();
    EXPECT_TRUE(md->contains(QStringLiteral("- \\> no quote\n"))) << md->toStdString();
}

TEST(SummaryService, BuiltInSummaryAndRefusals) {
    // The limit counts bytes, not characters. 4,096 'a' characters plus the wrapper go over it,
    // and so do 1,400 CJK characters at 3 UTF-8 bytes each, even though that is well under 4,096
    // characters.
    SummaryConfig config;
    config.maxPromptBytes = 4096;
    SummaryService service(config);

    // No upstream URL is set here, so the built-in summarizer answers. A maxTokens of 65535 does
    // not stop it.
    std::optional<SummaryResult> r = await(service.generate(appPrompt(kEnglish.join(u'\n')), 65535));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->code, 200) << r->message.toStdString();
    EXPECT_EQ(r->dataJson().value("text").toString(), r->text);
    expectSentencesInOrder(parseSummary(r->text).bullets, kEnglish);

    struct Case {
        QString prompt;
        std::optional<qint64> maxTokens;
        int code;
    };
    // An empty, whitespace-only or punctuation-only transcript has no sentences and gives 400, as
    // does a maxTokens of 0; a missing maxTokens is allowed. Oversized prompts give 413. Every
    // refusal must carry a message.
    const Case cases[] = {
        {appPrompt(QString()), 100, 400},
        {appPrompt(QStringLiteral(" \n\t ")), std::nullopt, 400},
        {appPrompt(QStringLiteral("... ???")), std::nullopt, 400},
        {appPrompt(QStringLiteral("Fine.")), 0, 400},
        {appPrompt(QString(4096, u'a')), 100, 413},
        {appPrompt(QString(1400, QChar(0x4e2d))), 100, 413}, // 1,400 characters, 4,200 bytes
    };
    for (const Case& c : cases) {
        r = await(service.generate(c.prompt, c.maxTokens));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->code, c.code) << c.prompt.right(20).toStdString();
        EXPECT_FALSE(r->message.isEmpty());
    }
}

TEST(SummaryService, UpstreamGetsThePromptAndItsAnswerIsChecked) {
    // The peer answers each request with its current status and body, keeps the last request in
    // last, and stops answering once silent is set.
    quorvel::test::ScriptedHttpPeer peer;
    SummaryConfig config;
    config.upstreamUrl = peer.baseUrl() + QStringLiteral("/v1");
    config.model = QStringLiteral("test-model");
    config.apiKey = QStringLiteral("sk-test");
    config.maxOutputTokens = 2048;
    config.timeoutMs = 1500;
    SummaryService service(config);
    const QString prompt = appPrompt(kEnglish.join(u'\n'));

    // The reply's content has a leading and a trailing newline, and the service returns it
    // trimmed.
    peer.body =
        R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"\n## Plan\n- Launch in March\n"}}]})";
    std::optional<SummaryResult> r = await(service.generate(prompt, 65535));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->code, 200) << r->message.toStdString();
    EXPECT_EQ(r->text, QStringLiteral("## Plan\n- Launch in March"));
    EXPECT_EQ(peer.last.method, QByteArray("POST"));
    EXPECT_EQ(peer.last.path, QByteArray("/v1/chat/completions"));
    EXPECT_EQ(peer.last.headers.value("authorization"), QByteArray("Bearer sk-test"));
    const QJsonObject sent = peer.last.json();
    EXPECT_EQ(sent.value("model").toString(), QStringLiteral("test-model"));
    EXPECT_EQ(sent.value("max_tokens").toInteger(), 2048); // the configured bound wins over 65535
    EXPECT_EQ(sent.value("messages").toArray().at(0).toObject().value("content").toString(), prompt);

    // A bound below the configured 2048 is sent unchanged.
    r = await(service.generate(prompt, 300));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(peer.last.json().value("max_tokens").toInteger(), 300);

    struct Answer {
        int status;
        QByteArray body;
        QString message;
    };
    // Each of these counts as malformed: a non-JSON body, a JSON array, an empty choices list,
    // non-string content, or a choice without a message. Whitespace-only content counts as an
    // empty summary. An upstream error status such as 429 becomes 502 with the status named in the
    // message.
    const Answer answers[] = {
        {200, "<html>gateway</html>", "The summary service returned a malformed answer"},
        {200, R"({"choices":[]})", "The summary service returned a malformed answer"},
        {200, R"({"choices":[{"message":{"content":42}}]})",
         "The summary service returned a malformed answer"},
        {200, R"({"choices":[{"text":"legacy"}]})", "The summary service returned a malformed answer"},
        {200, R"([1,2])", "The summary service returned a malformed answer"},
        {200, R"({"choices":[{"message":{"content":"   "}}]})",
         "The summary service returned an empty summary"},
        {429, R"({"error":{"message":"rate limited"}})", "The summary service failed (HTTP 429)"},
    };
    for (const Answer& a : answers) {
        peer.status = a.status;
        peer.body = a.body;
        r = await(service.generate(prompt, 100));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->code, 502) << a.body.toStdString();
        EXPECT_EQ(r->message, a.message) << a.body.toStdString();
    }

    // A silent peer runs past timeoutMs (1,500) and the request ends as 504 instead of never
    // finishing.
    peer.silent = true;
    r = await(service.generate(prompt, 100));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, 504) << r->message.toStdString();
}

TEST(SummaryConfig, RequiresAModelWithAnUpstream) {
    QString error;
    // Keys are read in both the slashed and the dotted form. An upstream URL without a model gives
    // an error that starts with the missing key's dotted name.
    SummaryConfig::fromMap({{"summary/upstream_url", "https://llm.example/v1"}}, &error);
    EXPECT_TRUE(error.startsWith(QStringLiteral("summary.model"))) << error.toStdString();
    error.clear();
    const SummaryConfig c = SummaryConfig::fromMap({{"summary.upstream_url", "https://llm.example/v1"},
                                                    {"summary.model", "m"},
                                                    {"summary/timeout_ms", "5000"}},
                                                   &error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(c.timeoutMs, 5000);
    // An unset maxPromptBytes defaults to 2 MiB.
    EXPECT_EQ(c.maxPromptBytes, 2 * 1024 * 1024);
}
