#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

// Where a backend client gets the bearer token of requests that need one. Asked afresh for every
// such request, on the thread that builds it. None: the request goes without "Authorization".
class TokenProvider {
public:
    virtual ~TokenProvider() = default;
    virtual std::optional<QString> bearerToken() const = 0;
};

// A provider that asks a function (a lambda over the account state, a fixed token in tests).
std::shared_ptr<const TokenProvider> makeTokenProvider(std::function<std::optional<QString>()> token);

} // namespace quorvel
