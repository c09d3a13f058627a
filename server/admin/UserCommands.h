#pragma once

#include "core/Config.h"

#include <QStringList>
#include <QTextStream>

namespace quorvel::server {

// `user add EMAIL` (password on standard input), `user list`, `user delete EMAIL`.
// Returns the process exit code.
int runUserCommand(const Config& config, const QStringList& args, QTextStream& in, QTextStream& out,
                   QTextStream& err);

} // namespace quorvel::server
