#pragma once

#include "base/TextHelpers.h"

#include <QStringList>

#include <memory>

namespace quorvel::test {

// Texts looked up in the built-in tables, over the given store, on a system set to English: what
// most window and state tests compare against.
inline std::unique_ptr<ScopedLocalizationEnvironment> englishInterface(SettingsStore* settings) {
    return std::make_unique<ScopedLocalizationEnvironment>(LocalizationEnvironment{
        LocalizationEnvironment::builtInResourceRoot(), settings, [] { return QStringList{"en-US"}; }});
}

} // namespace quorvel::test
