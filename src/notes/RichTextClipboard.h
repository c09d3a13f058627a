#pragma once

#include <QString>

#include <memory>

class QMimeData;
class QTextCursor;

namespace quorvel {

class RichTextContext;

// Copy and paste of note bodies. A copy carries the selection three ways: our own format (the
// stored form of a note body, images included), HTML with the images inlined as data addresses
// for other programs, and plain text. A paste takes the richest form it understands.
namespace richclipboard {

// The stored form of a note body (flat RTFD): what one note pastes into another unchanged.
inline const QString kNoteFragmentMimeType = QStringLiteral("application/x-quorvel-note-fragment");

std::unique_ptr<QMimeData> mimeDataForSelection(const QTextCursor& selection);

enum class PasteMode {
    // Formatting and images as the source carries them.
    formatted,
    // The characters only, in the format at the cursor.
    plainText,
};

// True when the source carries something a paste can insert.
bool canPaste(const QMimeData& source);
// Inserts the source at the context's cursor, replacing a selection; the cursor ends behind it.
// Images become attachments of the note: from our own format, from image data, from image files,
// and from HTML whose <img> names a data address or a local file (nothing is fetched from the
// network; such an image is left out). False when nothing was inserted.
bool paste(RichTextContext& context, const QMimeData& source, PasteMode mode = PasteMode::formatted);

} // namespace richclipboard
} // namespace quorvel
