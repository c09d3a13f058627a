/*
 * Tests the flat RTFD codec and its RTF reader and writer. Documents built in Qt must round-trip
 * with an identical dump and stable bytes, fixture files must read with their formatting and write
 * back byte for byte, and RTF snippets in other writers' styles must map to expected dumps.
 * Hand-built malformed containers and every truncation of a real value must be refused with an
 * error. Containers are assembled from little-endian 32-bit words so each header field can be
 * given a wrong value. One codec with a fixed clock is shared by every test, so encoding the same
 * document always gives the same bytes.
 */
#include "AttachmentList.h"
#include "RichTextDump.h"

#include "notes/FlatRtfd.h"
#include "notes/RichTextAttachments.h"
#include "notes/RtfReader.h"
#include "notes/RtfWriter.h"
#include "notes/RtfdCodec.h"
#include "notes/Session.h"
#include "support/GoldenData.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>

#include <gtest/gtest.h>

#include <functional>

using namespace quorvel;
using quorvel::testing::dump;

namespace {

QByteArray fixture(const char* name) {
    // The shared data folder as the golden data finds it, also when the binary runs on its own.
    const QString dir = QString::fromStdString(test::sharedDir().string());
    // Fixtures live under fixtures/rtfd in the shared data folder; the name may name a file inside
    // a folder, as with the TXT.rtf of an RTFD folder.
    QFile file(dir + QStringLiteral("/fixtures/rtfd/") + QString::fromLatin1(name));
    // A missing fixture is recorded as a failure, and readAll on the unopened file returns empty
    // bytes, so the test goes on and fails on its content.
    if (!file.open(QIODevice::ReadOnly))
        ADD_FAILURE() << "fixture missing: " << file.fileName().toStdString();
    return file.readAll();
}

// Encodes an image of the given size filled with one colour in the given format, so tests control
// the exact bytes an attachment carries.
QByteArray imageBytes(int width, int height, const char* format, QColor color = QColor(40, 120, 200)) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// The first 12 hex digits of the SHA-1, the form in which the dump identifies image bytes.
std::string sha12(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex().left(12).toStdString();
}

constexpr quint32 kFixedTime = 1735689600; // 2025-01-01T00:00:00Z
// The codec's clock always returns kFixedTime, so a written container's modification time, and
// with it every encoded byte, is repeatable.
const RtfdCodec codec([] { return kFixedTime; });

// Encodes, hands the bytes back through encoded when given, and decodes; a decode failure is a
// non-fatal expectation and returns null, so callers must ASSERT on the result.
std::unique_ptr<QTextDocument> roundTrip(const QTextDocument& document, QByteArray* encoded = nullptr) {
    const QByteArray bytes = codec.encodeDocument(document);
    if (encoded)
        *encoded = bytes;
    QString error;
    auto back = RtfdCodec::decodeDocument(bytes, &error);
    EXPECT_TRUE(back) << error.toStdString();
    return back;
}

std::unique_ptr<QTextDocument> readRtf(const QByteArray& rtf, const rtfd::Package* package = nullptr) {
    QString error;
    // The package supplies the files that image references resolve against; without one, images
    // cannot be found.
    auto document = rtf::read(rtf, package, &error);
    EXPECT_TRUE(document) << error.toStdString() << " for " << rtf.toStdString();
    return document;
}

// --- documents for the round-trip table ---------------------------------------------------------

using Build = std::function<void(QTextDocument&, QTextCursor&)>;

// Returns a char format changed by set, so each case can state its format inline.
QTextCharFormat fmt(std::function<void(QTextCharFormat&)> set) {
    QTextCharFormat f;
    set(f);
    return f;
}

QTextBlockFormat blockFmt(std::function<void(QTextBlockFormat&)> set) {
    QTextBlockFormat f;
    set(f);
    return f;
}

struct RoundTripCase {
    const char* name;
    Build build;
};

// Each case builds a document through the cursor, and CodecRoundTrip runs them all through encode,
// decode and re-encode.
const RoundTripCase kRoundTripCases[] = {
    {"paragraphs and an empty last one",
     [](QTextDocument&, QTextCursor& c) {
         c.insertText(QStringLiteral("First paragraph"));
         c.insertBlock();
         // Two block breaks in a row leave an empty second paragraph.
         c.insertBlock();
         c.insertText(QStringLiteral("Third, after an empty one"));
         // The final block break leaves an empty last paragraph, which must come back as its own
         // block.
         c.insertBlock();
     }},
    {"fonts and sizes",
     [](QTextDocument&, QTextCursor& c) {
         c.insertText(QStringLiteral("serif "),
                      fmt([](auto& f) { f.setFontFamilies({QStringLiteral("DejaVu Serif")}); }));
         c.insertText(QStringLiteral("mono 9 "), fmt([](auto& f) {
                          f.setFontFamilies({QStringLiteral("Courier New")});
                          f.setFontPointSize(9);
                      }));
         c.insertText(QStringLiteral("half "), fmt([](auto& f) { f.setFontPointSize(14.5); }));
         // A size with three decimals checks that sizes keep thousandths of a point, not just
         // halves.
         c.insertText(QStringLiteral("fraction "), fmt([](auto& f) { f.setFontPointSize(14.667); }));
         c.insertText(QStringLiteral("huge"), fmt([](auto& f) { f.setFontPointSize(72); }));
     }},
    {"styles",
     [](QTextDocument&, QTextCursor& c) {
         c.insertText(QStringLiteral("bold "), fmt([](auto& f) { f.setFontWeight(QFont::Bold); }));
         c.insertText(QStringLiteral("italic "), fmt([](auto& f) { f.setFontItalic(true); }));
         c.insertText(QStringLiteral("both "), fmt([](auto& f) {
                          f.setFontWeight(QFont::Bold);
                          f.setFontItalic(true);
                      }));
         c.insertText(QStringLiteral("underlined "), fmt([](auto& f) { f.setFontUnderline(true); }));
         c.insertText(QStringLiteral("struck "), fmt([](auto& f) { f.setFontStrikeOut(true); }));
         c.insertText(QStringLiteral("plain"), QTextCharFormat());
     }},
    {"text and background colours",
     [](QTextDocument&, QTextCursor& c) {
         c.insertText(QStringLiteral("red "), fmt([](auto& f) { f.setForeground(QColor(255, 0, 0)); }));
         c.insertText(QStringLiteral("on yellow "),
                      fmt([](auto& f) { f.setBackground(QColor(255, 255, 0)); }));
         c.insertText(QStringLiteral("white on blue "), fmt([](auto& f) {
                          f.setForeground(QColor(Qt::white));
                          f.setBackground(QColor(10, 20, 200));
                      }));
         // Alpha 128 checks whether the colour's transparency survives the round trip as the dump
         // sees it.
         c.insertText(QStringLiteral("translucent "),
                      fmt([](auto& f) { f.setForeground(QColor(0, 128, 0, 128)); }));
         c.insertText(QStringLiteral("default"), QTextCharFormat());
     }},
    {"alignment",
     [](QTextDocument&, QTextCursor& c) {
         // No alignment is set on the first block, which differs from an explicit AlignLeft on the
         // second.
         c.insertText(QStringLiteral("natural"));
         c.insertBlock(blockFmt([](auto& f) { f.setAlignment(Qt::AlignLeft); }));
         c.insertText(QStringLiteral("left"));
         c.insertBlock(blockFmt([](auto& f) { f.setAlignment(Qt::AlignHCenter); }));
         c.insertText(QStringLiteral("centre"));
         c.insertBlock(blockFmt([](auto& f) { f.setAlignment(Qt::AlignRight); }));
         c.insertText(QStringLiteral("right"));
         c.insertBlock(blockFmt([](auto& f) { f.setAlignment(Qt::AlignJustify); }));
         c.insertText(QStringLiteral("justified text"));
     }},
    {"indents and spacing",
     [](QTextDocument&, QTextCursor& c) {
         c.setBlockFormat(blockFmt([](auto& f) { f.setLeftMargin(36); }));
         c.insertText(QStringLiteral("indented"));
         c.insertBlock(blockFmt([](auto& f) {
             f.setLeftMargin(72);
             // A negative first-line indent under a larger left margin gives a hanging paragraph.
             f.setTextIndent(-18);
             f.setRightMargin(24);
         }));
         c.insertText(QStringLiteral("hanging"));
         c.insertBlock(blockFmt([](auto& f) {
             f.setTopMargin(6);
             f.setBottomMargin(12.5);
         }));
         c.insertText(QStringLiteral("spaced"));
     }},
    {"superscript and subscript",
     [](QTextDocument&, QTextCursor& c) {
         c.insertText(QStringLiteral("E=mc"));
         c.insertText(QStringLiteral("2"),
                      fmt([](auto& f) { f.setVerticalAlignment(QTextCharFormat::AlignSuperScript); }));
         c.insertText(QStringLiteral(" H"), QTextCharFormat());
         c.insertText(QStringLiteral("2"),
                      fmt([](auto& f) { f.setVerticalAlignment(QTextCharFormat::AlignSubScript); }));
         c.insertText(QStringLiteral("O"), QTextCharFormat());
     }},
    {"lists",
     [](QTextDocument&, QTextCursor& c) {
         c.insertText(QStringLiteral("Intro"));
         c.insertBlock();
         QTextListFormat bullets;
         bullets.setStyle(QTextListFormat::ListDisc);
         c.createList(bullets);
         c.insertText(QStringLiteral("first bullet"));
         c.insertBlock();
         c.insertText(QStringLiteral("second bullet"));
         c.insertBlock();
         QTextListFormat nested;
         nested.setStyle(QTextListFormat::ListLowerAlpha);
         // A nested list two indent levels deep under the bullets.
         nested.setIndent(2);
         c.createList(nested);
         c.insertText(QStringLiteral("nested a"));
         // A default block format takes the next paragraph out of the list.
         c.insertBlock(QTextBlockFormat());
         c.insertText(QStringLiteral("after"));
         c.insertBlock();
         QTextListFormat numbers;
         numbers.setStyle(QTextListFormat::ListDecimal);
         c.createList(numbers);
         c.insertText(QStringLiteral("one"));
         c.insertBlock();
         c.insertText(QStringLiteral("two"));
     }},
    {"unicode",
     [](QTextDocument&, QTextCursor& c) {
         c.insertText(QStringLiteral("Latin é ü ß, cp1252 € ’ • …"));
         c.insertBlock();
         // Includes a C1 control character, U+0085, that must survive as text.
         c.insertText(QStringLiteral("CJK 中文 日本語, emoji 😀🎙, Arabic مرحبا, C1 \u0085x"));
         // A line separator inside the paragraph is a soft break, not a new block.
         c.insertText(QString(QChar(QChar::LineSeparator)) + QStringLiteral("soft break"));
         c.insertBlock();
         // Backslash and braces need escaping in RTF; tab, no-break space and fraction slash must
         // survive as characters.
         c.insertText(QStringLiteral("escapes \\ { } and\ttab and\u00a0nbsp 1\u20442"));
     }},
    {"links",
     [](QTextDocument&, QTextCursor& c) {
         c.insertText(QStringLiteral("see "));
         c.insertText(QStringLiteral("the site"), fmt([](auto& f) {
                          f.setAnchor(true);
                          // The link target holds query characters and percent escapes that must
                          // come back unchanged.
                          f.setAnchorHref(QStringLiteral("https://example.com/a?b=c&d=%22e%22"));
                          f.setFontUnderline(true);
                      }));
         c.insertText(QStringLiteral(" and 😀 after"), QTextCharFormat());
     }},
    {"images",
     [](QTextDocument& d, QTextCursor& c) {
         const QByteArray png = imageBytes(1000, 500, "PNG");
         const QByteArray jpeg = imageBytes(64, 48, "JPEG", QColor(200, 10, 10));
         c.insertText(QStringLiteral("before "));
         // The same image format is inserted twice, so two placeholders refer to one attachment.
         const QTextImageFormat wide = attachments::add(d, png, QSizeF(1000, 500));
         c.insertText(QString(QChar::ObjectReplacementCharacter), wide);
         c.insertBlock();
         QTextImageFormat photo =
             attachments::add(d, jpeg, QSizeF(32, 24), QStringLiteral("Pasted Graphic 1.jpeg"));
         // Bold on the image format itself, beside bold text, so an image's character format must
         // also round-trip.
         photo.setFontWeight(QFont::Bold);
         c.insertText(QStringLiteral("bold "), fmt([](auto& f) { f.setFontWeight(QFont::Bold); }));
         c.insertText(QString(QChar::ObjectReplacementCharacter), photo);
         c.insertText(QStringLiteral(" again "), QTextCharFormat());
         c.insertText(QString(QChar::ObjectReplacementCharacter), wide);
     }},
};

// Parameterised over kRoundTripCases, one test per document.
class CodecRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(CodecRoundTrip, ReadsBackWhatItWrote) {
    QTextDocument document;
    QTextCursor cursor(&document);
    // Builds the case's document into a fresh QTextDocument.
    GetParam().build(document, cursor);

    QByteArray first;
    const auto back = roundTrip(document, &first);
    ASSERT_TRUE(back);
    // The dump compares paragraphs, formats and image bytes, so any loss in either direction fails
    // here.
    EXPECT_EQ(dump(*back), dump(document));
    // Stable from then on: writing what was read gives the same bytes.
    EXPECT_EQ(codec.encodeDocument(*back), first);
    // 7-bit text apart from the attachment placeholder byte.
    const auto package = rtfd::readFlatRtfd(first);
    ASSERT_TRUE(package);
    // The RTF text of the package, checked byte by byte below.
    const QByteArray rtf = package->find("TXT.rtf")->data;
    for (char c : rtf)
        EXPECT_TRUE(uchar(c) < 0x80 || uchar(c) == 0xAC) << "byte " << int(uchar(c));
}

INSTANTIATE_TEST_SUITE_P(Features, CodecRoundTrip, ::testing::ValuesIn(kRoundTripCases),
                         [](const auto& info) {
                             // gtest allows only letters, digits and underscores in parameter
                             // names; "text and background colours" becomes
                             // "text_and_background_colours".
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!isalnum(uchar(c)))
                                     c = '_';
                             return name;
                         });

TEST(CodecRoundTrip, ImagesAreFilesOfThePackageWithTheirOwnBytes) {
    QTextDocument document;
    QTextCursor cursor(&document);
    const QByteArray jpeg = imageBytes(64, 48, "JPEG");
    const QTextImageFormat image = attachments::add(document, jpeg, QSizeF(64, 48));
    cursor.insertText(QString(QChar::ObjectReplacementCharacter), image);
    // The same format inserted twice: one attachment shown at two places.
    cursor.insertText(QString(QChar::ObjectReplacementCharacter), image);

    const auto package = rtfd::readFlatRtfd(codec.encodeDocument(document));
    ASSERT_TRUE(package);
    ASSERT_EQ(package->files.size(), 2); // TXT.rtf and one file for the image shown twice
    EXPECT_EQ(package->files[0].name, "TXT.rtf");
    EXPECT_EQ(package->files[1].name, "Attachment.jpeg");
    // Compared with the JPEG bytes given to attachments::add.
    EXPECT_EQ(package->files[1].data, jpeg); // not re-encoded
    const QByteArray rtf = package->files[0].data;
    // Both placeholders name the one file. The sizes are the given 64 by 48 in twentieths: 64 × 20
    // = 1280 and 48 × 20 = 960.
    EXPECT_EQ(rtf.count("{{\\NeXTGraphic Attachment.jpeg \\width1280 \\height960 "), 2);
}

// --- fixtures -----------------------------------------------------------------------------------

TEST(RtfdFixtures, ContainersWriteBackByteForByte) {
    // Each fixture is read and then written back with its own files and modification time.
    for (const char* name :
         {"kmjs-example1.flatrtfd", "kmjs-example2.flatrtfd", "SYNTHETIC-one-image.flatrtfd"}) {
        SCOPED_TRACE(name);
        const QByteArray bytes = fixture(name);
        QString error;
        const auto package = rtfd::readFlatRtfd(bytes, &error);
        ASSERT_TRUE(package) << error.toStdString();
        // Without the stored time the writer could not reproduce the header, so its presence is
        // required first.
        ASSERT_TRUE(package->modificationTime);
        EXPECT_EQ(rtfd::writeFlatRtfd(package->files, *package->modificationTime), bytes);
    }
}

TEST(RtfdFixtures, DesktopNotesReadWithTheirFormatting) {
    struct Expected {
        const char* file;
        std::string dump;
    };
    // Dump sizes are in points: \sa298 is 298 twentieths, 298 / 20 = 14.9 after the paragraph.
    const Expected cases[] = {
        // Times-Bold 18 pt, 14.9 pt after the paragraph (\sa298), then the empty last paragraph.
        {"kmjs-example1.flatrtfd",
         "¶[after=14.9]{font=Times,size=18.000,bold}ExampleRTFText1\n¶[after=14.9]\n"},
        // ComicSansMS-Bold 40 pt, underlined.
        {"kmjs-example2.flatrtfd", "¶[]{font=Comic Sans MS,size=40.000,bold,underline}ExampleRTFText2\n"},
        {"SYNTHETIC-one-image.flatrtfd",
         "¶[]{}Hi {image=1x1,67 bytes," +
             sha12(
                 rtfd::readFlatRtfd(fixture("SYNTHETIC-one-image.flatrtfd"))->find("Attachment.png")->data) +
             "}\uFFFC\n"},
    };
    for (const Expected& expected : cases) {
        SCOPED_TRACE(expected.file);
        QString error;
        const auto document = RtfdCodec::decodeDocument(fixture(expected.file), &error);
        ASSERT_TRUE(document) << error.toStdString();
        EXPECT_EQ(dump(*document), expected.dump);
    }
}

// Decoding the worked example and encoding it again must give its bytes exactly, under the fixed
// clock.
TEST(RtfdFixtures, OurWriterMatchesTheWorkedExample) {
    // The worked example follows the desktop writer's conventions; our writer gives the same bytes.
    const QByteArray expected = fixture("SYNTHETIC-one-image.flatrtfd");
    const auto document = RtfdCodec::decodeDocument(expected);
    ASSERT_TRUE(document);
    EXPECT_EQ(codec.encodeDocument(*document), expected);
}

TEST(RtfdFixtures, PackageMissingItsPictureDropsItAndThePlaceholder) {
    // A TextEdit file of 2009: a centred picture whose file is not in the package, then the raw
    // 0xAC placeholder byte.
    const QByteArray rtf = fixture("ryder-Credits.rtfd/TXT.rtf");
    // An empty package: every picture reference the RTF makes is to a file that is not there.
    const rtfd::Package empty;
    const auto document = readRtf(rtf, &empty);
    ASSERT_TRUE(document);
    // Only the paragraph survives, its alignment 4 being the value of Qt::AlignHCenter; both the
    // picture and its placeholder are gone.
    EXPECT_EQ(dump(*document), "¶[align=4]\n");
}

TEST(RtfdFixtures, AStoredDesktopNoteOpensAndSavesWithItsFormatting) {
    const QByteArray stored = fixture("kmjs-example2.flatrtfd");
    // richContent holds the stored container as base64; content is the plain text beside it.
    QJsonObject object{{"id", "6F1C2A9E-8B3D-4E7F-9A10-B2C3D4E5F607"},
                       {"title", "From the desktop"},
                       {"content", "ExampleRTFText2"},
                       {"richContent", QString::fromLatin1(stored.toBase64())},
                       {"createdAt", 700000000.0},
                       {"updatedAt", 700000000.0}};
    // Decodes richContent with the shared codec while building the note.
    const SessionPtr note = sessionFromJson(object, codec);
    ASSERT_TRUE(note);
    // Empty means the rich body was decoded and nothing had to be kept aside unread.
    EXPECT_TRUE(note->unreadableRichContent().isEmpty());
    ASSERT_TRUE(note->richContent().document());
    EXPECT_EQ(dump(*note->richContent().document()),
              "¶[]{font=Comic Sans MS,size=40.000,bold,underline}ExampleRTFText2\n");
}

// --- inputs that lost an attachment in a round trip, and their neighbours
// --------------------------------------

// A fixture of our own: a flat value as it is, or an RTFD folder (TXT.rtf and the files beside
// it) packed into one.
QByteArray roundTripFixture(const QString& name) {
    // QUORVEL_NOTES_FIXTURES is the folder of these fixtures; a name may be a flat file or a
    // folder.
    const QString path = QStringLiteral(QUORVEL_NOTES_FIXTURES "/rtfd-round-trip/") + name;
    QList<rtfd::PackageFile> files;
    // A plain file is returned as it is, whether a flat container or bare RTF.
    if (!QFileInfo(path).isDir()) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            ADD_FAILURE() << "fixture missing: " << path.toStdString();
        // As with fixture(), a missing file gives empty bytes after the recorded failure.
        return file.readAll();
    }
    const QDir dir(path);
    // Files are taken in name order, so the packed container is the same on every run.
    for (const QString& entry : dir.entryList(QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(entry));
        if (!file.open(QIODevice::ReadOnly))
            ADD_FAILURE() << "fixture unreadable: " << file.fileName().toStdString();
        rtfd::PackageFile packaged{entry.toUtf8(), file.readAll()};
        // TXT.rtf is placed first and every other file after it in name order, the order the
        // codec's own writer uses.
        if (entry == QLatin1String("TXT.rtf"))
            files.prepend(std::move(packaged));
        else
            files.append(std::move(packaged));
    }
    // Packs the folder under the fixed time, like the codec's own output.
    return rtfd::writeFlatRtfd(files, kFixedTime);
}

TEST(RtfdRoundTrip, EveryAttachmentReadIsWrittenAndReadBack) {
    struct Case {
        const char* fixture;
        // Placeholders the first read gives, each showing a file.
        qsizetype attachments;
    };
    // Counts are the placeholders that show a file after the first read, not the references in the
    // RTF.
    const Case cases[] = {
        // An empty file in the package: its placeholder had nothing to write back, so the writer
        // left it out. A placeholder for nothing is no attachment; the real one beside it stays.
        {"empty-attachment.rtfd", 1},
        // Shapes near it that keep their images: inside a link and a list item (groups the
        // writer opens itself), one file under two names and one name twice (one file written
        // for each), a picture embedded in plain RTF. What shows no file gives no placeholder: a
        // name the package lacks, U+FFFC written as text, a picture without data.
        {"linked-and-listed.rtfd", 2},
        {"names-and-stray-placeholders.rtfd", 3},
        {"embedded-picture.rtf", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        QString error;
        const auto document =
            RtfdCodec::decodeDocument(roundTripFixture(QString::fromLatin1(c.fixture)), &error);
        ASSERT_TRUE(document) << error.toStdString();
        // The bytes of every attachment in document order, one entry per placeholder.
        const QList<QByteArray> attachments = quorvel::testing::attachmentList(*document);
        EXPECT_EQ(attachments.size(), c.attachments);
        for (const QByteArray& file : attachments)
            EXPECT_FALSE(file.isEmpty()) << "a placeholder that shows no file";
        // Re-encodes with the shared codec and decodes again; a lost attachment would shorten the
        // list.
        const auto back = RtfdCodec::decodeDocument(codec.encodeDocument(*document), &error);
        ASSERT_TRUE(back) << error.toStdString();
        // Same attachments in the same order, and the same plain text, so no placeholder is added
        // or dropped either.
        EXPECT_EQ(quorvel::testing::attachmentList(*back), attachments);
        EXPECT_EQ(back->toPlainText(), document->toPlainText());
    }
}

// --- RTF from other writers -------------------------------------------------------------------------

TEST(RtfReading, SnippetsOfTheDialectAndOfOtherWriters) {
    // One RTF snippet and the dump its reading must give.
    struct Case {
        const char* rtf;
        // \li720\fi-360 gives left=36, first=-18, and \width40\height20 gives an image of 2x1, all
        // at twenty units per point. \fs29 is overridden by \fsmilli14667, giving 14.667. In the
        // list case, -3 and -4 are the values of QTextListFormat::ListSquare and ListDecimal, from
        // \levelnfc23 with a square marker and \levelnfc0.
        std::string dump;
    };
    const Case cases[] = {
        {R"({\rtf1\ansi caf\'e9})", "¶[]{}café\n"},
        {"{\\rtf1\\ansi\\uc0\\u55357 \\u56832 }", "¶[]{}😀\n"},
        {"{\\rtf1\\ansi\\uc1\\u-3913?x}", "¶[]{}\uF0B7x\n"},
        {"{\\rtf1\\ansi\\uc2\\u8364 ab}", "¶[]{}€\n"},
        {"{\\rtf1\\ansi\\u8364\\'80y}", "¶[]{}€y\n"},
        {"{\\rtf1\\ansi a\\\nb}", "¶[]{}a\n¶[]{}b\n"},
        {"{\\rtf1\\ansi a\\par b\\line c}", "¶[]{}a\n¶[]{}b\u2028c\n"},
        {"{\\rtf1\\ansi\\uc0\\u56832 x\\u55357 y}", "¶[]{}\uFFFDx\uFFFDy\n"},
        {"{\\rtf1{\\colortbl;\\red255\\green255\\blue255;\\red1\\green2\\blue3;}{\\*\\expandedcolortbl;;"
         "\\cssrgb\\c100000\\c0\\c0;}\\cf2 red\\cf0 x}",
         "¶[]{fg=#ffff0000}red{}x\n"},
        {"{\\rtf1{\\colortbl;\\red255\\green255\\blue255;\\red0\\green0\\blue255;}\\cb2 bg\\cb1 white\\cb0 "
         "none\\highlight2 hl}",
         "¶[]{bg=#ff0000ff}bg{bg=#ffffffff}white{}none{bg=#ff0000ff}hl\n"},
        {"{\\rtf1\\fs29\\fsmilli14667 x}", "¶[]{size=14.667}x\n"},
        {"{\\rtf1\\li720\\fi-360 x}", "¶[left=36,first=-18]{}x\n"},
        {"{\\rtf1\\qc c\\par\\pard\\ql\\qnatural n}", "¶[align=4]{}c\n¶[]{}n\n"},
        {"{\\rtf1{\\fonttbl\\f0\\fnil\\fcharset0 Helvetica-BoldOblique;\\f1\\froman Times New "
         "Roman;\\f2\\fswiss ArialMT;}\\f0 a\\f1 b\\f2 c}",
         "¶[]{bold,italic}a{font=Times New Roman}b{font=Arial}c\n"},
        {"{\\rtf1{\\fonttbl{\\f0\\fswiss{\\*\\panose 0}Arial;}}\\f0\\b bold\\b0\\i it\\plain plain}",
         "¶[]{font=Arial,bold}bold{font=Arial,italic}it{}plain\n"},
        {"{\\rtf1 x\\super 2\\nosupersub y\\sub 3\\up6 u\\dn0 z}", "¶[]{}x{super}2{}y{sub}3{super}u{}z\n"},
        {"{\\rtf1{\\field{\\*\\fldinst{HYPERLINK \"https://a.example/\"}}{\\fldrslt link}} after}",
         "¶[]{href=https://a.example/}link{} after\n"},
        {"{\\rtf1{\\*\\unknown skipped {nested}}{\\info{\\title t}}{\\pict\\pngblip 89504e}kept}",
         "¶[]{}kept\n"},
        {"{\\rtf1 a\\bin3 {}\\b}", "¶[]{}ab\n"},
        {"{\\rtf1{\\*\\listtable{\\list{\\listlevel\\levelnfc23{\\*\\levelmarker \\{square\\}}}"
         "{\\listlevel\\levelnfc0}\\listid7}}{\\*\\listoverridetable{\\listoverride\\listid7\\ls1}}"
         "\\pard\\li720\\fi-720\\ls1\\ilvl0{\\listtext\t\\'95\t}one\\\ntwo\\\n\\ls1\\ilvl1{\\listtext "
         "1.}sub\\"
         "\n\\pard plain}",
         "¶[list=-3/1]{}one\n¶[list=-3/1]{}two\n¶[list=-4/2]{}sub\n¶[]{}plain\n"},
        // Image placeholders in the forms other writers use; "¬" is never text.
        {"{\\rtf1 {{\\NeXTGraphic a b.png \\width40 \\height20\n}\\'ac}x}",
         "¶[]{image=2x1,4 bytes," + sha12("fake") + "}\uFFFC{}x\n"},
        {"{\\rtf1 {{\\NeXTGraphic a b.png \\width40 \\height20\n}\xC2\xAC}x}",
         "¶[]{image=2x1,4 bytes," + sha12("fake") + "}\uFFFC{}x\n"},
        {"{\\rtf1 {{\\NeXTGraphic missing.png \\width40 \\height20\n}\xAC}x}", "¶[]{}x\n"},
        // Text after the document's closing brace is no part of it.
        {"{\\rtf1 in}out", "¶[]{}in\n"},
        {"{\\rtf1 \xef\xbf\xbc obj}", "¶[]{}ï¿¼ obj\n"},
    };
    // The package holds only "a b.png", so a reference to it yields a 4-byte image and a reference
    // to missing.png yields none.
    rtfd::Package package;
    package.files.append(rtfd::PackageFile{"a b.png", "fake"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtf);
        const auto document = readRtf(c.rtf, &package);
        // Each case's dump is compared only when reading gives a document.
        if (document) {
            EXPECT_EQ(dump(*document), c.dump);
        }
    }
}

// --- hostile input --------------------------------------------------------------------------------

void appendWord(QByteArray& out, quint32 value) {
    // Appends value as four bytes, least significant first: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
}

// One entry of a hand-built container: its name, its block and, when set, a size word that differs
// from the block's real length.
struct RawEntry {
    QByteArray name;
    QByteArray block; // type word onwards
    // When unset, the size word is the block's true length.
    std::optional<quint32> declaredSize = std::nullopt;
};

// Lays out the magic "rtfd", words 0 and 3, the entry count, then every name with its length, then
// every size word, then every block. Each count, size and length can be overridden to test the
// reader's bounds checks.
QByteArray container(const QList<RawEntry>& entries, std::optional<quint32> declaredCount = {}) {
    QByteArray out("rtfd");
    appendWord(out, 0);
    appendWord(out, 3);
    // An override lets the count disagree with the entries that follow.
    appendWord(out, declaredCount.value_or(quint32(entries.size())));
    for (const RawEntry& e : entries) {
        appendWord(out, quint32(e.name.size()));
        out += e.name;
    }
    for (const RawEntry& e : entries)
        appendWord(out, e.declaredSize.value_or(quint32(e.block.size())));
    for (const RawEntry& e : entries)
        out += e.block;
    return out;
}

// Type word 1, the data length (overridable), then the data.
QByteArray fileBlock(const QByteArray& data, std::optional<quint32> declaredLength = {}) {
    QByteArray out;
    appendWord(out, 1);
    appendWord(out, declaredLength.value_or(quint32(data.size())));
    return out + data;
}

// Type word 1, then a word with only the top bit set for the padded layout, the data length, the
// padding length (overridable), the zero padding and the data.
QByteArray paddedBlock(const QByteArray& data, quint32 padding, std::optional<quint32> declaredPadding = {}) {
    QByteArray out;
    appendWord(out, 1);
    appendWord(out, 0x80000000u);
    appendWord(out, quint32(data.size()));
    appendWord(out, declaredPadding.value_or(padding));
    return out + QByteArray(padding, '\0') + data;
}

// The smallest RTF body used in these containers; its plain text is "hello".
const QByteArray kText = QByteArrayLiteral("{\\rtf1\\ansi hello}");

TEST(RtfdHostile, RefusedWithoutCrashOrOverRead) {
    // A block whose type word is 2, which the reader does not accept.
    QByteArray typeTwo;
    appendWord(typeTwo, 2);
    appendWord(typeTwo, 0);
    // Each case is broken in one field only, so its refusal points to that field's check: counts,
    // sizes, lengths and padding past the data, entry names that climb, are absolute, hold NUL or
    // repeat, an unknown type, a missing or non-RTF TXT.rtf, nesting 100000 groups deep and a \bin
    // run past the end.
    const struct {
        const char* name;
        QByteArray data;
    } cases[] = {
        {"empty", QByteArray()},
        {"wrong magic", QByteArray("rtfx") + container({{"TXT.rtf", fileBlock(kText)}}).mid(4)},
        {"plain text", QByteArray("hello")},
        {"huge entry count", container({{"TXT.rtf", fileBlock(kText)}}, 0xFFFFFFFFu)},
        {"size word past the end", container({{"TXT.rtf", fileBlock(kText), 0x7FFFFFF0u}})},
        {"2 GB declared file length", container({{"TXT.rtf", fileBlock(kText, 0x7FFFFFFFu)}})},
        {"file length past its block", container({{"TXT.rtf", fileBlock(kText, quint32(kText.size() + 1))}})},
        {"padding past the end", container({{"TXT.rtf", paddedBlock(kText, 4, 0xFFFFFF00u)}})},
        {"parent directory name", container({{"TXT.rtf", fileBlock(kText)}, {"../x.png", fileBlock("x")}})},
        {"absolute name", container({{"TXT.rtf", fileBlock(kText)}, {"/etc/passwd", fileBlock("x")}})},
        {"name with NUL",
         container({{"TXT.rtf", fileBlock(kText)}, {QByteArray("a\0b", 3), fileBlock("x")}})},
        {"duplicate names", container({{"TXT.rtf", fileBlock(kText)}, {"TXT.rtf", fileBlock(kText)}})},
        {"unknown entry type", container({{"TXT.rtf", fileBlock(kText)}, {"link", typeTwo}})},
        {"no TXT.rtf", container({{"other.rtf", fileBlock(kText)}})},
        {"TXT.rtf is no RTF", container({{"TXT.rtf", fileBlock("hello")}})},
        {"deep group nesting", container({{"TXT.rtf", fileBlock("{\\rtf1" + QByteArray(100000, '{'))}})},
        {"binary run past the end", container({{"TXT.rtf", fileBlock("{\\rtf1 \\bin2147483647 x}")}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        // Every refusal must come with an error message.
        EXPECT_FALSE(RtfdCodec::decodeDocument(c.data, &error));
        EXPECT_FALSE(error.isEmpty());
        // The codec's own decode must refuse the same input too.
        EXPECT_FALSE(codec.decode(c.data).has_value());
    }
}

TEST(RtfdHostile, EveryTruncationOfARealValueIsRefused) {
    // Every prefix from 0 to size - 1 bytes of a real container must be refused; only the whole
    // value reads.
    const QByteArray bytes = fixture("kmjs-example1.flatrtfd");
    for (qsizetype length = 0; length < bytes.size(); ++length)
        EXPECT_FALSE(RtfdCodec::decodeDocument(bytes.left(length))) << "length " << length;
}

TEST(RtfdHostile, OutOfRangeNumbersAreClampedNotTrusted) {
    const QByteArray rtf = "{\\rtf1\\fs99999999999 a\\cf99999 b\\u99999999999 c\\uc2147483647\\u65 "
                           "d\\li-99999999999 e\\ls2147483647\\ilvl999 f}";
    const auto document = readRtf(rtf);
    ASSERT_TRUE(document);
    // Reading must still succeed and keep the text of the first runs.
    EXPECT_TRUE(document->toPlainText().startsWith(QStringLiteral("ab")));
}

TEST(RtfdHostile, PaddedBlocksAndBookkeepingEntriesAreAccepted) {
    // The padded form appears for large files; preferred-name entries and nested folders are
    // skipped, and entries may come in any order.
    QByteArray nested;
    // Type word 3 and count 0, the shape the comment above calls a nested folder.
    appendWord(nested, 3);
    appendWord(nested, 0);
    // TXT.rtf comes last and in the padded form with 12 bytes of padding; the other two entries
    // must be skipped.
    const QByteArray data = container({{"__@PreferredName@__", fileBlock("note.rtfd")},
                                       {"folder", nested},
                                       {"TXT.rtf", paddedBlock(kText, 12)}});
    QString error;
    const auto document = RtfdCodec::decodeDocument(data, &error);
    ASSERT_TRUE(document) << error.toStdString();
    EXPECT_EQ(document->toPlainText(), QStringLiteral("hello"));
}

TEST(RtfdHostile, APlainRtfValueIsReadToo) {
    // Bare RTF with no container around it decodes as RTF.
    const auto document = RtfdCodec::decodeDocument("{\\rtf1\\ansi\\b plain rtf}");
    ASSERT_TRUE(document);
    EXPECT_EQ(dump(*document), "¶[]{bold}plain rtf\n");
}

// --- stored notes -------------------------------------------------------------------------------

TEST(RtfdNotes, AnUnreadableBodyFallsBackToContentAndIsKeptUntilReplaced) {
    // A container header declaring 0xFFFFFFFF entries and nothing after it, base64 encoded as a
    // stored note holds it.
    const QString garbage =
        QString::fromLatin1(QByteArray("rtfd\0\0\0\0\3\0\0\0\xff\xff\xff\xff", 16).toBase64());
    const QJsonObject object{{"id", "6F1C2A9E-8B3D-4E7F-9A10-B2C3D4E5F607"},
                             {"title", "t"},
                             {"content", "plain words"},
                             {"richContent", garbage},
                             {"createdAt", 1.0},
                             {"updatedAt", 2.0}};
    // Building the note succeeds even though its rich body cannot be decoded.
    const SessionPtr note = sessionFromJson(object, codec);
    ASSERT_TRUE(note);
    // With the rich body unreadable, the note's body is the plain content field.
    EXPECT_EQ(note->richContent().toPlainText(), QStringLiteral("plain words"));
    // Saved again untouched: the stored value is written back as it was.
    EXPECT_EQ(sessionToJson(*note, codec).value("richContent").toString(), garbage);

    // Once the user replaces the body, the new body is stored.
    note->setRichContent(RichText::fromPlainText(QStringLiteral("new body")));
    // Once the body is replaced, the note is written with the codec's encoding of the new body.
    const QString written = sessionToJson(*note, codec).value("richContent").toString();
    ASSERT_NE(written, garbage);
    // Decoding what was written must give the new text back.
    const auto decoded = codec.decode(QByteArray::fromBase64(written.toLatin1()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->toPlainText(), QStringLiteral("new body"));
}

} // namespace
