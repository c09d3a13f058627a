#pragma once

#include <QSize>

namespace quorvel {

// The size a top-level window opens at (first start or a size restored from before): what it
// wants, shrunk to fit the screen's available area, yet never below the window's own minimum.
// An empty `available` (no screen known) leaves `wanted` alone. Pure.
QSize fittedWindowSize(QSize wanted, QSize available, QSize minimum);

} // namespace quorvel
