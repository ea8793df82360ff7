#pragma once
// Small UTF-8 helpers: validity, trimming Unicode white space, counting
// scalar values.

#include <cstddef>
#include <string_view>

namespace kelno::utf8 {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool valid_utf8(std::string_view s);

// One code point of UTF-8 text at byte `i` (< s.size()): its value and byte
// length. A byte that does not start a complete sequence counts as U+FFFD of
// length 1, so text that is not UTF-8 is still walked safely.
struct CodePoint {
    char32_t value;
    std::size_t size;
};
CodePoint decode(std::string_view s, std::size_t i);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without Unicode white space (the White_Space property) at either end.
std::string_view trim(std::string_view s);

// The number of Unicode scalar values in valid UTF-8 text.
std::size_t scalar_count(std::string_view s);

}  // namespace kelno::utf8
