#pragma once

#include "notes/RichText.h"

#include <functional>

namespace quorvel {

// Note bodies stored as flat RTFD, the desktop text system's single-file form of rich text with
// attachments: TXT.rtf holds the text, each image is a file beside it.
class RtfdCodec final : public RichTextCodec {
public:
    // Clock for the modification times the package records (Unix seconds); now by default.
    explicit RtfdCodec(std::function<quint32()> clock = {});

    std::optional<QByteArray> encode(const RichText& text) const override;
    std::optional<RichText> decode(const QByteArray& data) const override;

    // The same, on a document (any thread, as long as nothing changes the document meanwhile).
    QByteArray encodeDocument(const QTextDocument& document) const;
    // A value that starts as plain RTF ("{\rtf") instead of a package is read too.
    static std::unique_ptr<QTextDocument> decodeDocument(const QByteArray& data, QString* error = nullptr);

private:
    std::function<quint32()> m_clock;
};

} // namespace quorvel
