#pragma once
// Small UTF-8 helpers: validity, trimming Unicode white space, counting
// scalar values.

#include <cstddef>
#include <string_view>

namespace kelno::utf8 {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool valid_utf8(std::string_view s);

// `s` without Unicode white space (the White_Space property) at either end.
// `s` must be valid UTF-8.
std::string_view trim(std::string_view s);

// The number of Unicode scalar values in valid UTF-8 text.
std::size_t scalar_count(std::string_view s);

}  // namespace kelno::utf8
