/*
 * Shows one SessionRowView per case, pairing a Latin or Arabic title with either interface
 * direction, and reads its title label back by object name at a width of 260 and then 140. At each
 * width the label's text must fit its contents rect, keep the title's start before the ellipsis,
 * take the title's own direction, and land on the interface's side once its logical alignment is
 * made visual.
 */
#include "notes/ui/SessionRowView.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QStyle>
#include <QTest>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// A row's title reads in its own direction, ends with its ellipsis and fits its label, whatever
// the interface's direction; also after the row is narrowed (the label is sized after the row).
TEST(SessionRowViewTest, TitlesElideAtTheirOwnEndAndSitOnTheInterfacesSide) {
    const struct {
        const char* name;
        QString title;
        Qt::LayoutDirection interface;
    } cases[] = {
        {"Latin title, Arabic interface", QStringLiteral("Three speakers discussing the quarterly budget"),
         Qt::RightToLeft},
        {"Latin title, English interface", QStringLiteral("Three speakers discussing the quarterly budget"),
         Qt::LeftToRight},
        {"Arabic title, Arabic interface", QStringLiteral("ثلاثة متحدثين يناقشون الميزانية الفصلية للشركة"),
         Qt::RightToLeft},
        {"Arabic title, English interface", QStringLiteral("ثلاثة متحدثين يناقشون الميزانية الفصلية للشركة"),
         Qt::LeftToRight},
    };
    for (const auto& c : cases) {
        // The locale is English in every case, so the interface's direction comes only from
        // setLayoutDirection below.
        SessionRowView row(SessionPtr::create(c.title), [] { return QLocale(QLocale::English); });
        row.setLayoutDirection(c.interface);
        row.resize(260, row.sizeHint().height());
        row.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&row)) << c.name;
        auto* title = row.findChild<QLabel*>(QStringLiteral("sessionRowTitle"));
        ASSERT_NE(title, nullptr);
        for (const int width : {260, 140}) {
            row.resize(width, row.height());
            // Lets the resize reach the layout and the label before its text is read; otherwise
            // the text checked could still be the one elided for the previous width.
            QApplication::processEvents();
            const QString shown = title->text();
            const int advance = QFontMetrics(title->font()).horizontalAdvance(shown);
            EXPECT_LE(advance, title->contentsRect().width())
                << c.name << " at " << width << ": \"" << shown.toStdString() << "\" runs past its label";
            EXPECT_TRUE(shown.endsWith(QChar(0x2026)))
                << c.name << " at " << width << ": " << shown.toStdString();
            // Dropping the ellipsis and then trimming leaves what was kept of the title, which
            // must be a prefix of it.
            QString kept = shown.chopped(1);
            // Qt may add direction marks to an elided right-to-left text; they draw nothing.
            kept.removeIf([](QChar ch) { return ch.category() == QChar::Other_Format; });
            EXPECT_TRUE(c.title.startsWith(kept.trimmed())) << c.name << " lost its start";
            EXPECT_EQ(title->layoutDirection(), c.title.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight)
                << c.name << " reads in its own direction";
            const Qt::Alignment side = c.interface == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
            // visualAlignment turns a logical side into a screen side: an Arabic title under an
            // English interface has a right-to-left label, where a plain AlignLeft resolves to the
            // right and fails.
            EXPECT_EQ(QStyle::visualAlignment(title->layoutDirection(), title->alignment()) &
                          (Qt::AlignLeft | Qt::AlignRight | Qt::AlignHCenter),
                      side)
                << c.name << " sits on the interface's side";
        }
    }
}

} // namespace
} // namespace quorvel
