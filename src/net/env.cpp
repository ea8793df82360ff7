/*
 * Reads environment variables through getenv and refuses values that are not UTF-8; env_nonempty
 * builds on env_text, trims the value and treats a blank one as unset. Each value is copied out at
 * once.
 */
#include "net/env.hpp"

#include <cstdlib>

#include "foundation/utf8.hpp"

namespace kelno::net {

using utf8::valid_utf8;

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> env_nonempty(const char* name) {
    auto value = env_text(name);
    if (!value) return std::nullopt;
    auto trimmed = utf8::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace kelno::net
