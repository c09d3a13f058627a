/*
 * Adapts a plain function to the TokenProvider interface and hands it out as a shared pointer to
 * const.
 */
#include "backend/TokenProvider.h"

namespace quorvel {

namespace {

class FunctionTokenProvider : public TokenProvider {
public:
    explicit FunctionTokenProvider(std::function<std::optional<QString>()> token)
        : m_token(std::move(token)) {}
    // An empty function yields no token instead of throwing std::bad_function_call.
    std::optional<QString> bearerToken() const override { return m_token ? m_token() : std::nullopt; }

private:
    std::function<std::optional<QString>()> m_token;
};

} // namespace

std::shared_ptr<const TokenProvider> makeTokenProvider(std::function<std::optional<QString>()> token) {
    return std::make_shared<FunctionTokenProvider>(std::move(token));
}

} // namespace quorvel
