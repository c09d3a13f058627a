#pragma once

#include <QString>

namespace quorvel {

// Makes the data folder the user's alone, whatever the umask: creates it if needed, and gives it
// and every folder inside mode 0700 and every file inside (the settings database and its log,
// the secure store, the lock) mode 0600 where they were looser. Symbolic links are left alone.
// Each change goes to the debug log. False when the folder cannot be created.
bool makeDataFolderPrivate(const QString& directory);

} // namespace quorvel
