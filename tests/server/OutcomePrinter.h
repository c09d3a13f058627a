#pragma once

#include "core/Outcome.h"

#include <ostream>

namespace quorvel::server {

// Failure messages name the outcome instead of showing its number.
inline void PrintTo(Outcome outcome, std::ostream* os) {
    *os << outcomeName(outcome);
}

} // namespace quorvel::server
