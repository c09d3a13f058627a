#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorvel::server::apertium {

// Plain text to Apertium's stream format: reserved characters escaped, control characters, '~' and '^'
// kept as format blanks so they pass through untranslated. The text must not contain NUL.
QString toStream(const QString& text);
// Apertium's stream format back to plain text: escapes undone, blank brackets removed.
QString fromStream(const QString& stream);

// One program of a mode pipeline with its arguments.
struct Stage {
    QString program;
    QStringList arguments;
};

// Splits a mode's pipeline (the shell line of a .mode file) into stages. "$1" becomes generatorFlag, "$2"
// (the tagger's optional flag) is dropped. Anything beyond quoted words and pipes makes it fail.
std::optional<QList<Stage>> parsePipeline(const QString& line, const QString& generatorFlag);

// Apertium language codes (two- or three-letter) by Whisper short code, and the reverse.
QStringList apertiumCodesFor(const QString& whisperCode);
QString whisperCodeFor(const QString& apertiumCode);

// Installed directions found in a modes folder: Whisper pair "en-es" -> mode name "eng-spa". A plain
// "src-trg" mode wins over regional variants ("spa-eng_US"), which are used only when it is missing.
QHash<QString, QString> discoverModes(const QString& modesDir);

} // namespace quorvel::server::apertium
