// The summary tab draws the generator's state: the generate button, the progress row while a
// generation runs, then the note's summary as selectable Markdown.
#include "summary/ui/AISummaryTabView.h"

#include "base/SettingsStore.h"
#include "base/TextHelpers.h"
#include "summary/AISummaryGenerator.h"
#include "summary/MarkdownDocument.h"
#include "summary/ui/MarkdownView.h"
#include "support/EnglishInterface.h"
#include "support/Printers.h"
#include "support/ScriptedHttpPeer.h"
#include "support/TemporaryDataDir.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

// The generator talks to the scripted peer. Its first hook supplies a note with a fixed transcript
// and writes any summary back into the view. Its second hook collects alert messages so tests can
// count them.
class AISummaryTabViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        settings = std::make_unique<SettingsStore>(dir.settingsPath());
        localization = test::englishInterface(settings.get());
        BackendConnection connection;
        connection.baseUrl = QUrl(peer.baseUrl() + QStringLiteral("/api/v1"));
        connection.signingKey = QStringLiteral("tabViewTestKeytabViewTestKeytabViewTestKey0=");
        generator = std::make_unique<AISummaryGenerator>(connection, nullptr);
        generator->setHooks({
            [this]() -> std::optional<SummaryNote> {
                return SummaryNote{QStringLiteral("We agreed on the plan."),
                                   [this](const QString& summary) { view->setSummaryContent(summary); }};
            },
            [this](const QString& message) { alerts << message; },
        });
        // Created after the hooks are set. Declared after the generator, the view is destroyed
        // before the generator it draws.
        view = std::make_unique<AISummaryTabView>(*generator);
        view->resize(400, 500);
        view->show();
    }

    test::TemporaryDataDir dir;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ScopedLocalizationEnvironment> localization;
    test::ScriptedHttpPeer peer;
    std::unique_ptr<AISummaryGenerator> generator;
    std::unique_ptr<AISummaryTabView> view;
    QStringList alerts;
};

} // namespace

TEST_F(AISummaryTabViewTest, ButtonGeneratesProgressShowsAndSummaryIsRenderedSelectable) {
    // The summary holds a checked task item and raw HTML, to check both the rendering and the
    // literal text.
    peer.body =
        R"({"code":200,"message":"ok","data":{"text":"## Plan\n\n- [x] agreed\n- ship <b>soon</b>"}})";
    ASSERT_EQ(view->currentPage(), AISummaryTabView::Page::noSummary);
    EXPECT_EQ(view->noSummaryView()->label()->text(), QStringLiteral("No AI Summary Available"));
    QPushButton* button = view->noSummaryView()->generateButton();
    EXPECT_EQ(button->text(), QStringLiteral("Generate Summary"));

    QSignalSpy ended(generator.get(), &AISummaryGenerator::generationEnded);
    QTest::mouseClick(button, Qt::LeftButton);
    // The page switches to progress as soon as the click lands, before any answer arrives.
    EXPECT_EQ(view->currentPage(), AISummaryTabView::Page::generating);
    EXPECT_EQ(view->generatingView()->label()->text(), QStringLiteral("Generating AI Summary..."));
    EXPECT_TRUE(view->generatingView()->label()->isVisible());

    ASSERT_TRUE(ended.wait(30000));
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join(u'\n').toStdString();
    ASSERT_EQ(view->currentPage(), AISummaryTabView::Page::summary);
    MarkdownView* shown = view->summaryView();
    // markdown() holds the source unchanged, while the plain text below shows the rendered heading
    // and the literal HTML.
    EXPECT_EQ(shown->markdown(), QStringLiteral("## Plan\n\n- [x] agreed\n- ship <b>soon</b>"));
    const QString text = shown->toPlainText();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Plan"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("ship <b>soon</b>"))) << text.toStdString();
    EXPECT_TRUE(shown->isReadOnly());
    EXPECT_TRUE(shown->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    EXPECT_TRUE(shown->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));

    // Select everything with the keyboard and copy it.
    shown->setFocus();
    // Select-all and copy through the keyboard show the rendered text can be copied out of the
    // read-only view.
    QTest::keyClick(shown, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(shown, Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(QApplication::clipboard()->text().contains(QStringLiteral("agreed")));
}

TEST_F(AISummaryTabViewTest, FailureReturnsToTheButtonAndReportsOnce) {
    peer.status = 502;
    peer.body = "<html><body>Bad gateway</body></html>";
    QSignalSpy ended(generator.get(), &AISummaryGenerator::generationEnded);
    QTest::mouseClick(view->noSummaryView()->generateButton(), Qt::LeftButton);
    ASSERT_TRUE(ended.wait(30000));
    EXPECT_EQ(view->currentPage(), AISummaryTabView::Page::noSummary);
    // Exactly one alert, made of the prefix and the proxy body, and the page goes back to the
    // button.
    EXPECT_EQ(alerts, QStringList{QStringLiteral(
                          "Failed to generate AI summary: <html><body>Bad gateway</body></html>")});
}

TEST(MarkdownViewLinks, OnlyWebAndMailAddressesLeaveTheApplication) {
    const struct {
        const char* url;
        bool opens;
    } cases[] = {
        {"https://example.com/a", true}, {"http://example.com", true},   {"mailto:team@example.com", true},
        {"file:///etc/passwd", false},   {"javascript:alert(1)", false}, {"relative/page.html", false},
        {"smb://server/share", false},
    };
    // Among these cases, only http, https and mailto open outside the application; file,
    // javascript, relative and smb addresses are refused.
    for (const auto& c : cases)
        EXPECT_EQ(MarkdownView::opensExternally(QUrl(QString::fromLatin1(c.url))), c.opens) << c.url;
}
