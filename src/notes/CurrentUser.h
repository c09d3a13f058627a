#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace quorvel {

// Answers "whose notes are these?": the current user's id, or nothing for the guest. Until
// accounts exist, everyone is the guest.
using CurrentUserIdProvider = std::function<std::optional<QString>()>;

inline CurrentUserIdProvider guestUserIdProvider() {
    return [] { return std::optional<QString>{}; };
}

} // namespace quorvel
