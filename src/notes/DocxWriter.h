#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class QTextDocument;
struct zip_source;

namespace quorvel::docx {

struct Page {
    // Points.
    double width = 612;
    double height = 792;
    double margin = 72;
};

struct Properties {
    QString title;
    Page page;
};

// Office Open XML word-processing document (a ZIP package): paragraphs with their alignment and
// indents, headings (the block's heading level), bulleted and numbered lists, runs with bold,
// italic, underline, strike-through, colours, sizes and fonts, and images as PNG or JPEG pictures
// at their shown size (no wider than the page's text). Nothing when the package cannot be made.
std::optional<QByteArray> write(const QTextDocument& document, const Properties& properties);

// The bytes of an in-memory ZIP source whose archive has been closed; nothing when unreadable.
std::optional<QByteArray> closedArchiveBytes(zip_source* source);

} // namespace quorvel::docx
