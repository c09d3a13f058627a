// Copy and paste of note bodies, through the same context the editor uses, with the clipboard
// contents other programs put there.
#include "RichTextDump.h"

#include "notes/RichTextAttachments.h"
#include "notes/RichTextClipboard.h"
#include "notes/RichTextContext.h"

#include <QBuffer>
#include <QImage>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace quorvel;
using quorvel::testing::dump;

namespace {

// Encodes a solid 40 by 20 image as PNG bytes; the byte count shows up in the dumps the cases
// compare against.
QByteArray pngBytes(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// "Intro " plain, "bold" bold, " red" red, then an image, in the context's document.
void writeFormattedNote(RichTextContext& context, const QByteArray& image) {
    // Builds the note the comment above describes, leaving the cursor after " red" so the image is
    // pasted at the end.
    QTextCursor cursor(context.document());
    cursor.insertText(QStringLiteral("Intro "));
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    cursor.insertText(QStringLiteral("bold"), bold);
    QTextCharFormat red;
    red.setForeground(QColor(Qt::red));
    cursor.insertText(QStringLiteral(" red"), red);
    context.setCursor(cursor);
    context.pasteImage(image, cursor.position(), true);
}

} // namespace

TEST(RichTextClipboard, PasteKeepsWhatEachKindOfClipboardCarries) {
    // The temporary folder holds the image file the HTML case names and is removed with its
    // contents at the end of the test.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QByteArray image = pngBytes(40, 20);
    const QString imageFile = folder.filePath(QStringLiteral("photo.png"));
    {
        QFile file(imageFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(image);
    }
    // What a copy of the whole formatted note in another editor puts on the clipboard.
    RichTextContext source;
    writeFormattedNote(source, image);
    QTextCursor all(source.document());
    all.select(QTextCursor::Document);
    // The caller owns the mime data; its formats feed the "ours" clipboard below.
    const std::unique_ptr<QMimeData> copied = richclipboard::mimeDataForSelection(all);
    // Besides HTML and plain text, the selection carries the note's own fragment format.
    ASSERT_TRUE(copied->hasFormat(richclipboard::kNoteFragmentMimeType));
    EXPECT_TRUE(copied->html().contains(QLatin1String("data:image/png;base64,")))
        << "other programs get the image inline";
    // The plain-text form keeps only the characters, with no trace of the image.
    EXPECT_EQ(copied->text(), QStringLiteral("Intro bold red"));

    // QMimeData cannot be copied, so each case holds a shared pointer to one filled by the given
    // lambda.
    const auto make = [](const std::function<void(QMimeData&)>& fill) {
        auto data = std::make_shared<QMimeData>();
        fill(*data);
        return data;
    };
    // Expected dump text for an attachment of 40 by 20 points whose byte count equals the source
    // PNG's, i.e. the bytes were kept as they were.
    const QString image40x20 = QStringLiteral("image=40x20,%1 bytes").arg(image.size());
    const QString object(QChar::ObjectReplacementCharacter);
    // Copies every format of the copied selection, so the paste sees exactly what
    // mimeDataForSelection produced.
    const auto ours = [&](QMimeData& d) {
        for (const QString& format : copied->formats())
            d.setData(format, copied->data(format));
    };
    const struct {
        const char* name;
        std::shared_ptr<QMimeData> clipboard;
        richclipboard::PasteMode mode;
        // The target's characters after pasting between its brackets, and formats it must show.
        QString text;
        QStringList shows;
    } cases[] = {
        {"our own note, formatting and image",
         make(ours),
         richclipboard::PasteMode::formatted,
         QStringLiteral("[Intro bold red%1]").arg(object),
         {QStringLiteral("{bold}bold"), QStringLiteral("{fg=#ffff0000} red"), image40x20}},
        {"a browser's HTML with an inline image",
         make([&](QMimeData& d) {
             d.setHtml(QStringLiteral("<p>Web <b>page</b> <img src=\"data:image/png;base64,%1\"></p>")
                           .arg(QString::fromLatin1(image.toBase64())));
             d.setText(QStringLiteral("Web page"));
         }),
         richclipboard::PasteMode::formatted,
         QStringLiteral("[Web page %1]").arg(object),
         {QStringLiteral("{bold}page"), image40x20}},
        {"HTML naming a local image file and a web one",
         make([&](QMimeData& d) {
             // Only the local file becomes an attachment: the expected text has a single object
             // character, so the web image yields nothing.
             d.setHtml(QStringLiteral("<p>File <img src=\"%1\"><img src=\"https://example.org/a.png\"></p>")
                           .arg(QUrl::fromLocalFile(imageFile).toString()));
         }),
         richclipboard::PasteMode::formatted,
         QStringLiteral("[File %1]").arg(object),
         {image40x20}},
        {"an image editor's bare image",
         make([&](QMimeData& d) { d.setImageData(QImage::fromData(image)); }),
         richclipboard::PasteMode::formatted,
         QStringLiteral("[%1]").arg(object),
         {QStringLiteral("image=40x20,")}},
        {"plain text",
         make([](QMimeData& d) { d.setText(QStringLiteral("just text")); }),
         richclipboard::PasteMode::formatted,
         QStringLiteral("[just text]"),
         {}},
        {"our own note as plain text",
         make(ours),
         richclipboard::PasteMode::plainText,
         QStringLiteral("[Intro bold red]"),
         {QStringLiteral("¶[]{}[Intro bold red]")}},
    };
    // Each case pastes into a fresh note holding "[]" with the cursor between the brackets, so the
    // brackets frame exactly what was inserted and the cursor is expected just before "]".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RichTextContext target;
        QTextCursor cursor(target.document());
        cursor.insertText(QStringLiteral("[]"));
        cursor.setPosition(1);
        target.setCursor(cursor);
        // Every clipboard here must be accepted both by the check and by the paste itself.
        ASSERT_TRUE(richclipboard::canPaste(*c.clipboard));
        ASSERT_TRUE(richclipboard::paste(target, *c.clipboard, c.mode));
        // The dump is printed with each failing expectation to show what was actually pasted.
        const QString got = QString::fromStdString(dump(*target.document()));
        EXPECT_EQ(target.document()->toPlainText(), c.text) << got.toStdString();
        for (const QString& shown : c.shows)
            EXPECT_TRUE(got.contains(shown)) << shown.toStdString() << " in " << got.toStdString();
        // The cursor is behind what was pasted.
        EXPECT_EQ(target.cursor().position(), c.text.size() - 1);
        // The pasted images' bytes are the note's own, ready to be stored.
        for (QTextBlock block = target.document()->begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                // Any image in the note after pasting must be one of the note's attachments,
                // whatever form the clipboard delivered it in.
                if (it.fragment().charFormat().isImageFormat()) {
                    EXPECT_TRUE(attachments::isAttachment(it.fragment().charFormat()));
                }
            }
        }
    }
}
