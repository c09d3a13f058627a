// Model identifiers, the hub files they stand for, and the model folders on disk.
#pragma once

#include "engine/EngineTypes.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace quorvel::engine {

struct HubFile {
    QString fileName;
    // Repository that holds the file when it is not the configured one.
    std::optional<QString> repository;
};

// True for identifiers that can name a folder: letters, digits, '.', '_' and '-', at most 128
// characters, not starting with '.', no "..". Anything that could leave the model folder
// (slashes, absolute paths, parent references) fails.
bool isSafeModelIdentifier(const QString& identifier);
// "owner/name" with the same characters on each side.
bool isSafeRepository(const QString& repository);

// The hub file of a model identifier, or none for identifiers the table does not know.
std::optional<HubFile> hubFileFor(const QString& identifier);
// Every identifier of the table, in table order.
QStringList knownModelIdentifiers();

// Folder names of a model store → model identifiers: trims, drops hidden entries, names that are
// not safe identifiers, download leftovers (".part", ".partial", ".tmp", ".download") and
// duplicates; keeps the order otherwise.
QStringList formatModelFiles(const QStringList& folderNames);

// The model file inside a model folder: the table's file for the folder's identifier when present,
// otherwise the only *.bin file there. Fails with modelFolderMissing.
Expected<QString> modelFileInFolder(const QString& folder);

} // namespace quorvel::engine
