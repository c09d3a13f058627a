#pragma once

#include "notes/FlatRtfd.h"

#include <QByteArray>
#include <QList>

#include <optional>

class QTextDocument;

namespace quorvel::rtf {

enum class Images {
    // Each image becomes a \NeXTGraphic reference to a file of the package (the RTFD form).
    AsAttachments,
    // Images are left out.
    Omit,
    // Each image is embedded as a PNG picture (\pict\pngblip) at the size it is shown on the page,
    // as word processors read it.
    Embed,
};

// The page of a file meant for word processors (points); written into the header.
struct PageSetup {
    double width = 612;
    double height = 792;
    double margin = 72;
};

struct Written {
    QByteArray rtf;
    // The image files the RTF refers to, in order of appearance (empty when images are omitted).
    QList<rtfd::PackageFile> attachments;
};

// RTF in the desktop text system's own dialect: 7-bit, Windows-1252 escapes and \uN for the rest,
// paragraphs ended by a backslash and a line feed, colours in both colour tables.
Written write(const QTextDocument& document, Images images, std::optional<PageSetup> page = std::nullopt);

} // namespace quorvel::rtf
