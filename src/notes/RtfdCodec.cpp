/*
 * Converts note bodies between Qt text documents and flat RTFD bytes. Encoding writes the document
 * as RTF with images as attachments, packs that RTF under TXT.rtf followed by the image files, and
 * stamps the package with the injected clock. Decoding reads plain RTF directly, or unpacks a
 * package, finds TXT.rtf and hands the reader both the RTF and the package.
 */
#include "notes/RtfdCodec.h"

#include "notes/FlatRtfd.h"
#include "notes/RtfReader.h"
#include "notes/RtfWriter.h"

#include <QDateTime>
#include <QTextDocument>

namespace quorvel {
namespace {

const QByteArray kTextFileName = QByteArrayLiteral("TXT.rtf");

} // namespace

RtfdCodec::RtfdCodec(std::function<quint32()> clock)
    : m_clock(std::move(clock)) {
    // An empty std::function would throw when called, so a missing clock becomes the current Unix
    // time truncated to quint32.
    if (!m_clock)
        m_clock = [] { return quint32(QDateTime::currentSecsSinceEpoch()); };
}

QByteArray RtfdCodec::encodeDocument(const QTextDocument& document) const {
    rtf::Written written = rtf::write(document, rtf::Images::AsAttachments);
    QList<rtfd::PackageFile> files;
    files.reserve(written.attachments.size() + 1);
    // The text file goes first; the images follow in the order the writer met them.
    files.append({kTextFileName, std::move(written.rtf)});
    files.append(std::move(written.attachments));
    return rtfd::writeFlatRtfd(files, m_clock());
}

std::optional<QByteArray> RtfdCodec::encode(const RichText& text) const {
    if (const QTextDocument* document = text.document())
        return encodeDocument(*document);
    // A value with no document is encoded as an empty document, so encode never returns nothing
    // here.
    const QTextDocument empty;
    return encodeDocument(empty);
}

std::unique_ptr<QTextDocument> RtfdCodec::decodeDocument(const QByteArray& data, QString* error) {
    // Plain RTF has no package, so the reader gets null for it.
    if (data.startsWith("{\\rtf"))
        return rtf::read(data, nullptr, error);
    const std::optional<rtfd::Package> package = rtfd::readFlatRtfd(data, error);
    if (!package)
        return nullptr;
    const rtfd::PackageFile* text = package->find(kTextFileName);
    if (!text) {
        if (error)
            *error = QStringLiteral("the package holds no TXT.rtf");
        return nullptr;
    }
    return rtf::read(text->data, &*package, error);
}

std::optional<RichText> RtfdCodec::decode(const QByteArray& data) const {
    std::unique_ptr<QTextDocument> document = decodeDocument(data);
    // Any error text from decodeDocument is dropped; a failure only shows as an empty optional.
    if (!document)
        return std::nullopt;
    return RichText(std::move(document));
}

} // namespace quorvel
