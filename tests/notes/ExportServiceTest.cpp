/*
 * Tests ExportService and its free helpers across formats: ODT and DOCX package contents, RTF
 * paragraph flags, file-name cleaning, the format list, which text a note exports, PDF pages and
 * image sizes, plain text and Markdown output, failing and cancelled writes, and subtitle cues
 * built from timestamped transcriptions and transcripts. ZIP packages are unpacked in memory with
 * libzip through zipEntries, and PDFs are inspected through run with the Poppler command-line
 * tools. Tests that write files work in a QTemporaryDir and afterwards list it to show that no
 * stray or partial file remains.
 */
#include "notes/ExportService.h"
#include "notes/RichTextAttachments.h"

#include "ExportTestTools.h"

#include <QBuffer>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>

#include <gtest/gtest.h>
#include <zip.h>

#include <QRandomGenerator>

#include <csignal>

#include <sys/resource.h>

using namespace quorvel;
using namespace quorvel::exporttest;

namespace {

// The entries of a ZIP archive in their order: name, compression method and bytes.
struct ZipEntry {
    QString name;
    // -1 marks an entry that was never read, such as the default ZipEntry the ODT test's find
    // returns when no name matches; otherwise it holds a libzip ZIP_CM_* value.
    int method = -1;
    QByteArray data;
};

// Opens the bytes as a read-only archive with consistency checks and copies out every entry in
// directory order, decompressed; a buffer libzip rejects records a test failure and yields an
// empty list.
QList<ZipEntry> zipEntries(const QByteArray& bytes) {
    QList<ZipEntry> entries;
    zip_error_t error;
    zip_error_init(&error);
    // The final 0 tells libzip not to free the buffer, which stays owned by the QByteArray and
    // must outlive the archive; the archive is discarded before returning.
    zip_source_t* source = zip_source_buffer_create(bytes.constData(), zip_uint64_t(bytes.size()), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    zip_error_fini(&error);
    if (!archive) {
        // When opening fails the source still belongs to this function; on success it belongs to
        // the archive and is released by zip_discard.
        zip_source_free(source);
        ADD_FAILURE() << "not a ZIP archive";
        return entries;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, zip_uint64_t(i), 0, &stat);
        ZipEntry entry{QString::fromUtf8(stat.name), int(stat.comp_method),
                       QByteArray(qsizetype(stat.size), 0)};
        zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(i), 0);
        // A short read fails the test for that entry but the entry is still appended.
        EXPECT_EQ(zip_fread(file, entry.data.data(), stat.size), zip_int64_t(stat.size)) << stat.name;
        zip_fclose(file);
        entries.append(entry);
    }
    // zip_discard closes the archive without writing anything back.
    zip_discard(archive);
    return entries;
}

// An ODT of a list beside a large photo-like image: the package is whole (the picture byte for byte
// as Qt wrote it, "mimetype" first and stored) and its list markers have room and the notes' face.
TEST(ExportOdt, PackageIsWholeAndListMarkersHaveRoomAndAFace) {
    // Random pixels compress poorly, giving a large photo-like PNG; the fixed seed 7 makes the
    // bytes the same on every run, and 0xFF000000 sets each pixel's alpha to opaque.
    QImage noise(1200, 900, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x)
            noise.setPixel(x, y, random.generate() | 0xFF000000u);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    noise.save(&buffer, "PNG");
    const RichText text = body([&png](QTextDocument& d, QTextCursor& c) {
        QTextListFormat list;
        list.setStyle(QTextListFormat::ListDisc);
        c.createList(list);
        c.insertText(QStringLiteral("item"));
        c.insertBlock(QTextBlockFormat());
        // The image is shown at 400 × 300 while its pixels stay 1200 × 900, so the check below
        // proves the export keeps the pixels rather than scaling to the displayed size.
        c.insertText(QString(QChar::ObjectReplacementCharacter), attachments::add(d, png, QSizeF(400, 300)));
    });
    const std::optional<QByteArray> odt =
        ExportService::odtData(*text.document(), ExportOptions{QStringLiteral("T"), PaperSize::a4});
    ASSERT_TRUE(odt);
    const QList<ZipEntry> entries = zipEntries(*odt);
    ASSERT_FALSE(entries.isEmpty());
    // ODF requires the mimetype entry first and stored uncompressed, so its text can be read at a
    // fixed offset of the file.
    EXPECT_EQ(entries.first().name, QStringLiteral("mimetype"));
    EXPECT_EQ(entries.first().method, ZIP_CM_STORE);
    EXPECT_EQ(entries.first().data, QByteArray("application/vnd.oasis.opendocument.text"));
    // Returns the first entry whose name starts with the prefix, or a default ZipEntry with no
    // data, which then fails the checks below instead of crashing.
    const auto find = [&entries](const QString& prefix) {
        for (const ZipEntry& entry : entries)
            if (entry.name.startsWith(prefix))
                return entry;
        return ZipEntry{};
    };
    const ZipEntry picture = find(QStringLiteral("Pictures/"));
    EXPECT_EQ(QImage::fromData(picture.data).size(), noise.size()) << picture.name.toStdString();
    const QByteArray content = find(QStringLiteral("content.xml")).data;
    // Matches a bullet level whose properties give a min-label-width starting with a digit 1–9, so
    // non-zero, followed directly by text properties naming Helvetica.
    const QRegularExpression level(
        QStringLiteral("<text:list-level-style-bullet[^>]*>\\s*<style:list-level-properties "
                       "[^>]*text:min-label-width=\"[1-9][^\"]*\"[^>]*/>"
                       "\\s*<style:text-properties fo:font-family=\"Helvetica\"/>"));
    EXPECT_TRUE(level.match(QString::fromUtf8(content)).hasMatch()) << content.toStdString();
}

// Arabic text keeps its weight and size: word processors format it by the complex-script values.
TEST(ExportOffice, ComplexScriptTextKeepsWeightAndSize) {
    const RichText text = body([](QTextDocument&, QTextCursor& c) {
        QTextCharFormat strong;
        strong.setFontWeight(QFont::Bold);
        strong.setFontItalic(true);
        strong.setFontPointSize(20);
        c.insertText(QStringLiteral("مرحبا"), strong);
    });
    const std::optional<QByteArray> odt = ExportService::odtData(*text.document());
    ASSERT_TRUE(odt);
    QByteArray content;
    for (const ZipEntry& entry : zipEntries(*odt))
        if (entry.name == QLatin1String("content.xml"))
            content = entry.data;
    // ODF keeps separate complex-script attributes, and the 20 pt size, bold and italic must be
    // written there for the Arabic run.
    for (const char* attribute : {"style:font-size-complex=\"20pt\"", "style:font-weight-complex=\"bold\"",
                                  "style:font-style-complex=\"italic\""})
        EXPECT_TRUE(content.contains(attribute)) << attribute << " in " << content.toStdString();

    const std::optional<QByteArray> docx = ExportService::docxData(*text.document());
    ASSERT_TRUE(docx);
    QByteArray document;
    for (const ZipEntry& entry : zipEntries(*docx))
        if (entry.name == QLatin1String("word/document.xml"))
            document = entry.data;
    // DOCX sizes are in half-points, so 20 pt appears as 40 in w:szCs.
    for (const char* element : {"<w:bCs/>", "<w:iCs/>", "<w:szCs w:val=\"40\"/>"})
        EXPECT_TRUE(document.contains(element)) << element << " in " << document.toStdString();
}

// A section heading is kept on the page of the text it heads, whichever paragraph format follows.
TEST(ExportRtf, HeadingsKeepWithTheTextTheyHead) {
    const RichText text = body([](QTextDocument&, QTextCursor& c) {
        QTextBlockFormat heading;
        heading.setHeadingLevel(2);
        c.setBlockFormat(heading);
        c.insertText(QStringLiteral("SectionHeading"));
        c.insertBlock(QTextBlockFormat());
        c.insertText(QStringLiteral("SectionBody"));
    });
    const QString rtf = QString::fromLatin1(ExportService::rtfData(*text.document()));
    // Captures the control words after each \pard up to the line end, then the next non-empty line
    // as that paragraph's text; only paragraphs whose controls include \keepn are collected.
    const QRegularExpression paragraph(QStringLiteral("\\\\pard([^\\n]*)\\n+([^\\n]*)"));
    QStringList kept;
    for (auto it = paragraph.globalMatch(rtf); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        if (match.captured(1).contains(QStringLiteral("\\keepn")))
            kept << match.captured(2);
    }
    // Exactly one paragraph may carry \keepn, and it must be the heading, not the body that
    // follows.
    ASSERT_EQ(kept.size(), 1) << rtf.toStdString();
    EXPECT_TRUE(kept.first().contains(QStringLiteral("SectionHeading"))) << rtf.toStdString();
}

TEST(ExportFileName, ForbiddenCharactersBecomeUnderscores) {
    const struct {
        QString title;
        QString expected;
    } cases[] = {
        {QStringLiteral("a/b:c"), QStringLiteral("a_b_c")},
        {QStringLiteral("Weekly sync"), QStringLiteral("Weekly sync")},
        {QStringLiteral(":/\\?%*|\"<>"), QStringLiteral("__________")},
        {QStringLiteral("a::b"), QStringLiteral("a__b")},
        {QStringLiteral("Untitled Note"), QStringLiteral("Untitled Note")},
        {QString(), QStringLiteral("Untitled")},
        {QStringLiteral("Résumé 中文 😀."), QStringLiteral("Résumé 中文 😀.")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitizedFileName(c.title), c.expected) << c.title.toStdString();
}

TEST(ExportFormats, MenuOrderLabelsAndExtensions) {
    QStringList labels, extensions;
    for (ExportFormat format : allExportFormats()) {
        labels << rawValue(format);
        extensions << fileExtension(format);
    }
    // This order is the menu order; raw values are labels distinct from extensions, as Markdown
    // against md shows.
    EXPECT_EQ(labels.join(u','), QStringLiteral("PDF,DOC,TXT,RTF,ODT,DOCX,Markdown,SRT,VTT"));
    EXPECT_EQ(extensions.join(u','), QStringLiteral("pdf,doc,txt,rtf,odt,docx,md,srt,vtt"));
}

// textForExport prefers the editor's text, then the note's stored rich body, then its plain
// content, and returns nothing when all of them are empty.
TEST(ExportText, EditorTextThenStoredBodyThenContent) {
    const RichText editor = RichText::fromPlainText(QStringLiteral("from the editor"));
    {
        Session note(QString(), QStringLiteral("old content"));
        const QDateTime updated = note.updatedAt();
        const auto text = ExportService::textForExport(note, editor);
        ASSERT_TRUE(text);
        EXPECT_TRUE(text->isSameAs(editor));
        // The editor's text becomes the note's body, without counting as an edit.
        EXPECT_TRUE(note.richContent().isSameAs(editor));
        EXPECT_EQ(note.content(), QStringLiteral("from the editor"));
        EXPECT_EQ(note.updatedAt(), updated);
    }
    {
        Session note(QString(), QStringLiteral("stored"));
        // An empty RichText is passed over like no editor at all, so the stored body is exported.
        const auto text = ExportService::textForExport(note, RichText());
        ASSERT_TRUE(text);
        EXPECT_EQ(text->toPlainText(), QStringLiteral("stored"));
    }
    {
        Session note;
        note.setContent(QStringLiteral("plain only")); // body empty, content not
        const auto text = ExportService::textForExport(note, std::nullopt);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->toPlainText(), QStringLiteral("plain only"));
    }
    {
        Session empty;
        EXPECT_FALSE(ExportService::textForExport(empty, RichText::fromPlainText(QString())));
    }
}

// US Letter is 612 × 792 pt; with 72 pt margins that leaves 468 pt of width and 648 pt of height
// for content.
TEST(ExportPdf, TwoPagesOfUsLetterAndImagesNoWiderThanTheText) {
    QUORVEL_REQUIRE_TOOL("pdfinfo");
    QUORVEL_REQUIRE_TOOL("pdfimages");
    QTemporaryDir dir;
    // The 1000 × 500 image is wider than 468 pt, so it must shrink to 468 × 234; the 300 × 100 one
    // fits and is drawn at its own size.
    const QByteArray wide = pngBytes(1000, 500);
    const QByteArray narrow = pngBytes(300, 100);
    const RichText text = body([&](QTextDocument& d, QTextCursor& c) {
        c.insertText(QString(QChar::ObjectReplacementCharacter),
                     attachments::add(d, wide, QSizeF(1000, 500)));
        c.insertBlock();
        c.insertText(QString(QChar::ObjectReplacementCharacter),
                     attachments::add(d, narrow, QSizeF(300, 100)));
        // 40 lines of 12 pt text below the images fill more than the first page's 648 pt and
        // less than two.
        for (int i = 0; i < 40; ++i) {
            c.insertBlock();
            c.insertText(QStringLiteral("Line %1 of the note").arg(i + 1));
        }
    });
    const QString path = dir.filePath(QStringLiteral("note.pdf"));
    const auto outcome = ExportService::writeExportNow(text, ExportFormat::pdf, path);
    ASSERT_TRUE(outcome.succeeded) << outcome.errorDescription.toStdString();
    EXPECT_EQ(outcome.fileName, QStringLiteral("note.pdf"));

    const QString info = run(QStringLiteral("pdfinfo"), {path});
    EXPECT_TRUE(info.contains(QRegularExpression(QStringLiteral("Pages:\\s+2\\n")))) << info.toStdString();
    EXPECT_TRUE(info.contains(QRegularExpression(QStringLiteral("Page size:\\s+612 x 792 pts"))))
        << info.toStdString();

    // pdfimages gives each image's pixels and resolution; pixels / ppi is the drawn size.
    const QStringList lines = run(QStringLiteral("pdfimages"), {QStringLiteral("-list"), path}).split(u'\n');
    QList<QSizeF> drawn;
    for (const QString& line : lines) {
        // Rows with fewer than 14 fields, such as headers, are skipped; field 2 is the type,
        // fields 3 and 4 the pixel width and height, fields 12 and 13 the x and y ppi, so pixels ×
        // 72 / ppi is points: 1000 px at about 153.85 ppi is 468 pt.
        const QStringList f = line.split(u' ', Qt::SkipEmptyParts);
        if (f.size() < 14 || f[2] != QLatin1String("image"))
            continue;
        drawn.append(
            QSizeF(f[3].toDouble() * 72 / f[12].toDouble(), f[4].toDouble() * 72 / f[13].toDouble()));
    }
    ASSERT_EQ(drawn.size(), 2) << lines.join(u'\n').toStdString();
    EXPECT_NEAR(drawn[0].width(), 468, 1.0);
    EXPECT_NEAR(drawn[0].height(), 234, 1.0); // aspect ratio kept
    EXPECT_NEAR(drawn[1].width(), 300, 1.0);
    EXPECT_NEAR(drawn[1].height(), 100, 1.0);
}

// Bold formatting and the image's replacement character are dropped and the Unicode line separator
// becomes a newline; the expected bytes are just the inserted characters in UTF-8, with no
// byte-order mark and no trailing newline.
TEST(ExportTxt, OnlyTheCharactersAsUtf8WithoutBom) {
    QTemporaryDir dir;
    const RichText text = body([](QTextDocument& d, QTextCursor& c) {
        QTextCharFormat bold;
        bold.setFontWeight(QFont::Bold);
        c.insertText(QStringLiteral("Héllo "), bold);
        c.insertText(QString(QChar::ObjectReplacementCharacter),
                     attachments::add(d, pngBytes(4, 4), QSizeF(4, 4)));
        c.insertText(QStringLiteral("wörld 😀"), QTextCharFormat());
        c.insertBlock();
        c.insertText(QStringLiteral("line\u2028two"));
    });
    const QString path = dir.filePath(QStringLiteral("note.txt"));
    ASSERT_TRUE(ExportService::writeExportNow(text, ExportFormat::txt, path).succeeded);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("H\xc3\xa9llo w\xc3\xb6rld \xf0\x9f\x98\x80\nline\ntwo"));
}

TEST(ExportMarkdown, FormattingLinksAndImagesBesideTheFile) {
    QTemporaryDir dir;
    const QByteArray png = pngBytes(10, 10);
    const RichText text = body([&](QTextDocument& d, QTextCursor& c) {
        QTextCharFormat bold;
        bold.setFontWeight(QFont::Bold);
        c.insertText(QStringLiteral("strong"), bold);
        c.insertText(QStringLiteral(" and "), QTextCharFormat());
        QTextCharFormat italic;
        italic.setFontItalic(true);
        c.insertText(QStringLiteral("slanted"), italic);
        QTextCharFormat link;
        link.setAnchor(true);
        link.setAnchorHref(QStringLiteral("https://example.com/"));
        c.insertText(QStringLiteral(" "), QTextCharFormat());
        c.insertText(QStringLiteral("site"), link);
        c.insertBlock();
        QTextListFormat list;
        list.setStyle(QTextListFormat::ListDisc);
        c.createList(list);
        c.insertText(QStringLiteral("item"), QTextCharFormat());
        c.insertBlock(QTextBlockFormat());
        c.insertText(QString(QChar::ObjectReplacementCharacter), attachments::add(d, png, QSizeF(10, 10)));
    });
    // The space in the file name becomes an underscore in the image's name, which is numbered from
    // 1 and written in the same folder as the Markdown file.
    const QString path = dir.filePath(QStringLiteral("My note.md"));
    const auto outcome = ExportService::writeExportNow(text, ExportFormat::markdown, path);
    ASSERT_TRUE(outcome.succeeded) << outcome.errorDescription.toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString markdown = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(markdown.contains(QStringLiteral("**strong**"))) << markdown.toStdString();
    EXPECT_TRUE(markdown.contains(QStringLiteral("*slanted*"))) << markdown.toStdString();
    EXPECT_TRUE(markdown.contains(QStringLiteral("[site](https://example.com/)"))) << markdown.toStdString();
    EXPECT_TRUE(markdown.contains(QStringLiteral("- item"))) << markdown.toStdString();
    EXPECT_TRUE(markdown.contains(QStringLiteral("](My_note-image-1.png)"))) << markdown.toStdString();
    QFile image(dir.filePath(QStringLiteral("My_note-image-1.png")));
    ASSERT_TRUE(image.open(QIODevice::ReadOnly));
    // The image file holds the attached PNG bytes unchanged.
    EXPECT_EQ(image.readAll(), png);
}

TEST(ExportWrite, AFailedWriteReportsWhyAndLeavesNothing) {
    QTemporaryDir dir;
    // A regular file where the target folder should be makes every format's write fail.
    QFile blocker(dir.filePath(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const RichText text = RichText::fromPlainText(QStringLiteral("body"));
    for (ExportFormat format : allExportFormats()) {
        SCOPED_TRACE(rawValue(format).toStdString());
        const auto outcome = ExportService::writeExportNow(
            text, format, dir.filePath(QStringLiteral("not-a-folder/note.") + fileExtension(format)));
        EXPECT_FALSE(outcome.succeeded);
        EXPECT_FALSE(outcome.errorDescription.isEmpty());
    }
    // Only the blocker remains, so no failed format left a temporary or partial file behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList{QStringLiteral("not-a-folder")});
}

TEST(ExportWrite, ReplacesAnExistingFileWhole) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("note.txt"));
    QFile existing(path);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    // 10000 bytes of old content against 5 new ones: a write that only overwrote in place would
    // leave the old tail.
    existing.write(QByteArray(10000, 'x'));
    existing.close();
    ASSERT_TRUE(ExportService::writeExportNow(RichText::fromPlainText(QStringLiteral("short")),
                                              ExportFormat::txt, path)
                    .succeeded);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("short"));
}

// A write that fails partway (here the file size limit of the process, as a full disk would)
// leaves the file that was there as it was: the export goes to a file beside it first.
TEST(ExportWrite, AWriteThatFailsPartwayLeavesTheOldFileWhole) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("note.txt"));
    const QByteArray old(3000, 'o');
    {
        QFile existing(path);
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write(old);
    }
    // 40000 characters cannot fit under the 8192-byte limit set below, while the 3000-byte old
    // file was written before the limit applies.
    const RichText text = RichText::fromPlainText(QString(40000, QLatin1Char('n')));
    ExportService::Outcome outcome;
    {
        rlimit previous{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        // Past the limit a write fails with EFBIG instead of ending the process.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered and the hard limit is kept, so the previous limits can be
        // restored right after the write.
        const rlimit lowered{8192, previous.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
        outcome = ExportService::writeExportNow(text, ExportFormat::txt, path);
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_FALSE(outcome.errorDescription.isEmpty());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The old file must be byte for byte as before, and the listing below shows the file written
    // beside it was removed.
    EXPECT_TRUE(file.readAll() == old) << "the old file was written into";
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList{QStringLiteral("note.txt")});
}

TEST(ExportWrite, RunsOffTheMainThreadAndACancelledExportWritesNothing) {
    QTemporaryDir dir;
    const RichText text = RichText::fromPlainText(QStringLiteral("Minutes"));

    const QString written = dir.filePath(QStringLiteral("written.txt"));
    const auto outcome =
        QCoro::waitFor(ExportService::shared().writeExport(text, ExportFormat::txt, written));
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_EQ(outcome.fileName, QStringLiteral("written.txt"));
    EXPECT_TRUE(QFile::exists(written));

    // A handle cancelled before the call makes the export return without writing; an empty
    // errorDescription tells a cancel apart from a failure.
    TaskHandle cancelled;
    cancelled.cancel();
    const QString skipped = dir.filePath(QStringLiteral("skipped.txt"));
    const auto dropped =
        QCoro::waitFor(ExportService::shared().writeExport(text, ExportFormat::txt, skipped, cancelled));
    EXPECT_FALSE(dropped.succeeded);
    EXPECT_TRUE(dropped.errorDescription.isEmpty());
    EXPECT_FALSE(QFile::exists(skipped));
    // Only the first export's file exists, so the cancelled one left nothing, not even a temporary
    // file.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("written.txt")});
}

} // namespace

// Lines starting with a bracketed start --> end timestamp open a cue in milliseconds and later
// untimed lines join it; 01:02:03.004 is 3600000 + 120000 + 3000 + 4 = 3723004 ms, and 100 hours
// give 360000001 ms for the start, so hours are not limited to two digits.
TEST(ExportSubtitles, CuesFromTimestampedLines) {
    using Cue = ExportService::Cue;
    const struct {
        const char* name;
        QString transcription;
        QList<Cue> expected;
    } cases[] = {
        {"no timestamps", QStringLiteral("Hello there.\nSecond sentence."), {}},
        {"empty", QString(), {}},
        {"one line",
         QStringLiteral("[00:00:01.250 --> 00:00:03.000] Hello there."),
         {{1250, 3000, QStringLiteral("Hello there.")}}},
        {"translation under a cue",
         QStringLiteral("[00:00:00.000 --> 00:00:02.000] Guten Tag.\nGood day.\n"
                        "[00:00:02.000 --> 00:01:05.040] Wie geht es?\nHow are you?"),
         {{0, 2000, QStringLiteral("Guten Tag.\nGood day.")},
          {2000, 65040, QStringLiteral("Wie geht es?\nHow are you?")}}},
        {"untimed lines before the first cue are dropped, blank lines skipped",
         QStringLiteral("Heading\n\n[01:02:03.004 --> 01:02:04.000] Late.\n\n"),
         {{3723004, 3724000, QStringLiteral("Late.")}}},
        {"CRLF line ends",
         QStringLiteral("[00:00:01.000 --> 00:00:02.000] A\r\nB\r\n"),
         {{1000, 2000, QStringLiteral("A\nB")}}},
        {"a cue without text is dropped",
         QStringLiteral("[00:00:01.000 --> 00:00:02.000] \n[00:00:02.000 --> 00:00:03.000] Kept"),
         {{2000, 3000, QStringLiteral("Kept")}}},
        {"a malformed timestamp is text of the cue before",
         QStringLiteral("[00:00:01.000 --> 00:00:02.000] A\n[00:00:02 --> 00:00:03] B"),
         {{1000, 2000, QStringLiteral("A\n[00:00:02 --> 00:00:03] B")}}},
        {"stored entities are decoded",
         QStringLiteral("[00:00:01.000 --> 00:00:02.000] Fish &amp; chips &lt;3"),
         {{1000, 2000, QStringLiteral("Fish & chips <3")}}},
        {"hours beyond 99",
         QStringLiteral("[100:00:00.001 --> 100:00:01.000] Long"),
         {{360000001, 360001000, QStringLiteral("Long")}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExportService::transcriptionCues(c.transcription), c.expected) << c.name;
        // hasTimestampedTranscription must agree with whether any cue results.
        EXPECT_EQ(ExportService::hasTimestampedTranscription(c.transcription), !c.expected.isEmpty())
            << c.name;
    }
}

// SRT numbers cues from 1, puts a comma before the milliseconds and leaves text unescaped; VTT
// begins with a WEBVTT header, uses a dot and escapes &, < and >. Cues are separated by a blank
// line and the last ends with a single newline; text without timestamps or a non-subtitle format
// gives no data.
TEST(ExportSubtitles, SrtAndVttBytes) {
    const QString timed = QStringLiteral("[00:00:01.250 --> 00:00:03.000] Grüße & <Hallo>\nGreetings\n"
                                         "[01:00:00.000 --> 01:00:02.005] Zwei");
    const struct {
        const char* name;
        QString transcription;
        ExportFormat format;
        std::optional<QByteArray> expected;
    } cases[] = {
        {"SRT", timed, ExportFormat::srt,
         QByteArray("1\n00:00:01,250 --> 00:00:03,000\nGr\xc3\xbc\xc3\x9f"
                    "e & <Hallo>\nGreetings\n\n"
                    "2\n01:00:00,000 --> 01:00:02,005\nZwei\n")},
        {"VTT", timed, ExportFormat::vtt,
         QByteArray("WEBVTT\n\n00:00:01.250 --> 00:00:03.000\nGr\xc3\xbc\xc3\x9f"
                    "e &amp; &lt;Hallo&gt;\n"
                    "Greetings\n\n01:00:00.000 --> 01:00:02.005\nZwei\n")},
        {"SRT without timestamps", QStringLiteral("Just text."), ExportFormat::srt, std::nullopt},
        {"VTT without timestamps", QStringLiteral("Just text."), ExportFormat::vtt, std::nullopt},
        {"not a subtitle format", timed, ExportFormat::txt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExportService::subtitleData(c.transcription, c.format), c.expected) << c.name;
}

TEST(ExportSubtitles, WrittenAsUtf8WithoutBomAndRefusedWithoutTimestamps) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString timed = QStringLiteral("[00:00:00.500 --> 00:00:01.500] Привет");
    for (ExportFormat format : {ExportFormat::srt, ExportFormat::vtt}) {
        const QString path = dir.filePath(QStringLiteral("talk.") + fileExtension(format));
        const auto outcome = ExportService::writeSubtitlesNow(timed, format, path);
        ASSERT_TRUE(outcome.succeeded) << outcome.errorDescription.toStdString();
        EXPECT_EQ(outcome.fileName, QStringLiteral("talk.") + fileExtension(format));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // The file holds exactly subtitleData's bytes, and the next check rules out a UTF-8
        // byte-order mark at its start.
        EXPECT_EQ(bytes, ExportService::subtitleData(timed, format).value());
        EXPECT_FALSE(bytes.startsWith("\xef\xbb\xbf"));

        const QString refusedPath = dir.filePath(QStringLiteral("plain.") + fileExtension(format));
        const auto refused =
            ExportService::writeSubtitlesNow(QStringLiteral("No times here."), format, refusedPath);
        EXPECT_FALSE(refused.succeeded);
        EXPECT_FALSE(refused.errorDescription.isEmpty());
        // The body path has no subtitles to give either.
        EXPECT_FALSE(
            ExportService::writeExportNow(RichText::fromPlainText(timed), format, refusedPath).succeeded);
        EXPECT_FALSE(QFile::exists(refusedPath));
    }
    // Only talk.srt and talk.vtt remain; Hidden is included so a leftover file whose name starts
    // with a dot would also be counted.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

// transcriptCues clamps each line's end to the audio length and drops a line that starts after it,
// so 7.25 s becomes 5 s; a speaker without a name is called Speaker N with N the index plus one,
// and the translation follows on the next line.
TEST(ExportSubtitles, SpeakersAreNamedAndNoCueRunsPastTheAudio) {
    Transcript transcript;
    transcript.audioSeconds = 5.0;
    transcript.speakerNames.insert(0, QStringLiteral("Ana <Chair>"));
    TranscriptLine first;
    first.start = 0.5;
    first.end = 2.0;
    first.text = QStringLiteral("Welcome.");
    first.speaker = 0;
    first.translation = QStringLiteral("Willkommen.");
    TranscriptLine second;
    second.start = 4.0;
    second.end = 7.25; // past the 5 s of audio
    second.text = QStringLiteral("Thanks.");
    second.speaker = 1; // unnamed
    TranscriptLine third;
    third.start = 6.0; // starts after the audio ended
    third.end = 8.0;
    third.text = QStringLiteral("Late.");
    transcript.lines = {first, second, third};

    const QList<ExportService::Cue> cues = ExportService::transcriptCues(transcript);
    // The line that starts after the audio ended has nothing left to show.
    ASSERT_EQ(cues.size(), 2);
    for (const ExportService::Cue& cue : cues) {
        EXPECT_LE(cue.endMs, 5000) << cue.text.toStdString();
        EXPECT_LE(cue.startMs, cue.endMs) << cue.text.toStdString();
    }
    EXPECT_EQ(ExportService::subtitleData(cues, ExportFormat::srt),
              QByteArray("1\n00:00:00,500 --> 00:00:02,000\nAna <Chair>: Welcome.\nWillkommen.\n\n"
                         "2\n00:00:04,000 --> 00:00:05,000\nSpeaker 2: Thanks.\n"));
    // VTT names the speaker in a voice tag with the name's angle brackets escaped, where SRT
    // writes the name and a colon before the text.
    EXPECT_EQ(
        ExportService::subtitleData(cues, ExportFormat::vtt),
        QByteArray("WEBVTT\n\n00:00:00.500 --> 00:00:02.000\n<v Ana &lt;Chair&gt;>Welcome.\nWillkommen.\n\n"
                   "00:00:04.000 --> 00:00:05.000\n<v Speaker 2>Thanks.\n"));
}
