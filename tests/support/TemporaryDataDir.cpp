#include "support/TemporaryDataDir.h"

namespace quorvel::test {

QString TemporaryDataDir::settingsPath() const {
    return m_dir.filePath(QStringLiteral("settings.sqlite"));
}

} // namespace quorvel::test
