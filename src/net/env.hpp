#pragma once
// Reading the process environment as text. Every call reads the variable
// again; nothing is cached.

#include <optional>
#include <string>
#include <string_view>

namespace kelno::net {

// The variable's value when it is set and valid UTF-8 (an empty value
// included); none when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The variable's value with Unicode white space trimmed from both ends; none
// when it is unset, not valid UTF-8, or nothing is left after trimming.
std::optional<std::string> env_nonempty(const char* name);

}  // namespace kelno::net
