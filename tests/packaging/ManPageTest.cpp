// The manual pages are written by hand from the programs' --help; these checks keep the two
// saying the same: every option, and for the server every setting with its default.
#include <gtest/gtest.h>

#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QString>

#include <string>

namespace {

// The name only labels failure messages and traces; binary is run with --help, and page is read as
// roff text.
struct Program {
    const char* name;
    const char* binary;
    const char* page;
};

// The server must stay second, since the server-only tests take it as kPrograms[1].
const Program kPrograms[] = {
    {"quorvel-transcribe", QUORVEL_TRANSCRIBE_BIN, QUORVEL_MAN_DIR "/quorvel-transcribe.1"},
    {"quorvel-server", QUORVEL_SERVER_BIN, QUORVEL_MAN_DIR "/quorvel-server.1"},
};

QString helpOf(const Program& program) {
    QProcess process;
    process.start(QString::fromUtf8(program.binary), {QStringLiteral("--help")});
    // A run that takes over 30 seconds, crashes or exits non-zero records a failure and yields
    // empty text, which the callers' own checks then reject.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        ADD_FAILURE() << program.name << " --help failed: " << process.readAllStandardError().toStdString();
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The page as plain text: roff escapes of the characters that matter here undone.
QString pageOf(const Program& program) {
    QFile file(QString::fromUtf8(program.page));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << program.page;
        return {};
    }
    QString text = QString::fromUtf8(file.readAll());
    // For example the roff text \fB\-\-help\fR becomes --help, which longOptions can then find.
    text.replace(QStringLiteral("\\-"), QStringLiteral("-"));
    text.replace(QStringLiteral("\\e"), QStringLiteral("\\"));
    static const QRegularExpression fonts(QStringLiteral(R"(\\f[BIRP])"));
    text.remove(fonts);
    return text;
}

// The section of a page from its .SH heading to the next one.
QString section(const QString& page, const QString& heading) {
    // A missing heading yields an empty section, so it contributes no options or settings rather
    // than failing here.
    const qsizetype start = page.indexOf(QStringLiteral(".SH ") + heading);
    if (start < 0)
        return {};
    // Searching from start + 1 skips the section's own heading; the section ends before the
    // newline of the next .SH, or runs to the end of the page.
    const qsizetype end = page.indexOf(QStringLiteral("\n.SH "), start + 1);
    return page.mid(start, end < 0 ? -1 : end - start);
}

QSet<QString> longOptions(const QString& text) {
    // The lookbehind refuses a match that follows a letter, digit, underscore or hyphen, so the --
    // inside a word such as foo--bar is not read as an option.
    static const QRegularExpression option(QStringLiteral(R"((?<![\w-])--[a-z][a-z-]*)"));
    QSet<QString> found;
    for (const QRegularExpressionMatch& m : option.globalMatch(text))
        found.insert(m.captured());
    return found;
}

// One sorted line per entry, so that a failure shows which ones differ.
std::string lines(const QSet<QString>& set) {
    // QSet has no order, so the names are sorted to give a stable text for EXPECT_EQ.
    QStringList list(set.begin(), set.end());
    list.sort();
    return list.join(QLatin1Char('\n')).toStdString();
}

// QMap already iterates in key order; a setting with no default prints as [default ].
std::string lines(const QMap<QString, QString>& settings) {
    QStringList list;
    for (auto it = settings.begin(); it != settings.end(); ++it)
        list.append(it.key() + QStringLiteral(" [default ") + it.value() + QLatin1Char(']'));
    return list.join(QLatin1Char('\n')).toStdString();
}

TEST(ManPageTest, DocumentsExactlyTheOptionsOfHelp) {
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.name);
        const QString help = helpOf(program);
        const QString page = pageOf(program);
        ASSERT_FALSE(help.isEmpty());
        // Options the help lists in its option table (an indented line starting with the option).
        static const QRegularExpression row(QStringLiteral(R"(^\s{2}(?:-\w, )?(--[a-z][a-z-]*))"),
                                            QRegularExpression::MultilineOption);
        // Only two spaces of indent, then an optional short option, are allowed, so a row like "
        // -x, --name" gives --name while an option named in a more deeply indented description
        // line is not taken.
        QSet<QString> inHelp;
        for (const QRegularExpressionMatch& m : row.globalMatch(help))
            inHelp.insert(m.captured(1));
        ASSERT_FALSE(inHelp.isEmpty()) << help.toStdString();
        const QSet<QString> inPage = longOptions(section(page, QStringLiteral("OPTIONS")));
        // The difference of two equal sets prints as the empty string; otherwise each side lists
        // its missing options one per line.
        EXPECT_EQ(lines(inHelp - inPage), "") << "options --help lists that the page lacks";
        EXPECT_EQ(lines(inPage - inHelp), "") << "options of the page that --help does not list";
    }
}

TEST(ManPageTest, ServerPageListsEverySettingWithItsDefault) {
    const Program& server = kPrograms[1];
    const QString help = helpOf(server);
    const QString page = pageOf(server);
    // "  section/key   explanation [default value]"
    static const QRegularExpression helpRow(
        QStringLiteral(R"(^\s{2}([a-z]+/[a-z_<>/]+)\s+.*?(?:\[default (.*)\])?$)"),
        QRegularExpression::MultilineOption);
    QMap<QString, QString> inHelp;
    for (const QRegularExpressionMatch& m : helpRow.globalMatch(help))
        inHelp.insert(m.captured(1), m.captured(2));
    // Requiring more than ten rows makes a change in the help's layout that stops the pattern
    // matching fail here, instead of comparing two empty maps.
    ASSERT_GT(inHelp.size(), 10) << help.toStdString();

    // ".TP\n.B section/key\nexplanation [default value]"
    static const QRegularExpression pageRow(
        QStringLiteral(R"(^\.B ([a-z]+/[a-z_<>/]+)\n[^\n]*?(?:\[default ([^\n]*)\])?$)"),
        QRegularExpression::MultilineOption);
    QMap<QString, QString> inPage;
    for (const QRegularExpressionMatch& m : pageRow.globalMatch(section(page, QStringLiteral("SETTINGS"))))
        inPage.insert(m.captured(1), m.captured(2));
    EXPECT_EQ(lines(inPage), lines(inHelp));
}

TEST(ManPageTest, ServerPageNamesTheSubcommands) {
    const Program& server = kPrograms[1];
    const QString help = helpOf(server);
    const QString synopsis = section(pageOf(server), QStringLiteral("SYNOPSIS"));
    // Each usage must appear in the help and, in bold, on a .B line of the page's SYNOPSIS
    // section.
    for (const char* command : {"serve", "user add", "user list", "user delete"}) {
        const QString usage = QStringLiteral("quorvel-server ") + QLatin1String(command);
        EXPECT_TRUE(help.contains(usage)) << command;
        EXPECT_TRUE(synopsis.contains(QStringLiteral(".B ") + usage)) << command;
    }
}

} // namespace
