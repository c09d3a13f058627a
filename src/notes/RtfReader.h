#pragma once

#include "notes/FlatRtfd.h"

#include <QByteArray>
#include <QString>

#include <memory>

class QTextDocument;

namespace quorvel::rtf {

// Reads RTF as the desktop text system writes it (and the common parts other writers use) into a
// document: character and paragraph formatting, colours, lists, links, Unicode, and images that
// name a file of the given package. Unknown destinations are skipped. Input that is malformed or
// out of proportion (groups nested too deeply, a binary run longer than the data) gives nothing
// and a description in *error.
std::unique_ptr<QTextDocument> read(const QByteArray& rtf, const rtfd::Package* package = nullptr,
                                    QString* error = nullptr);

// The font an RTF font-table name stands for: a PostScript name ("Helvetica-Bold",
// "TimesNewRomanPSMT") becomes its family and traits; a family name stays as it is.
struct FontName {
    QString family;
    bool bold = false;
    bool italic = false;
};
FontName parseFontName(const QString& name);

} // namespace quorvel::rtf
