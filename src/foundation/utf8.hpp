#pragma once
// Small UTF-8 helpers: validity and what breaks it, lossy repair, decoding,
// trimming Unicode white space, counting scalar values.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelno::utf8 {

// The UTF-8 sequence starting at s[i]: its length when it is well formed
// (`valid` true; no overlong forms, no surrogates, nothing above U+10FFFF),
// otherwise the length of its maximal ill-formed prefix, at least 1 (`valid`
// false), so that each such prefix becomes one U+FFFD.
std::size_t sequence_length(std::string_view s, std::size_t i, bool& valid);

// Whether `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

// What is wrong with `s` as UTF-8, for an error text: "invalid utf-8 sequence
// of N bytes from index I" (N the length of the first ill-formed sequence, I
// the bytes before it), or "incomplete utf-8 byte sequence from index I" when
// the text ends inside a sequence that was well formed so far. None when `s`
// is well-formed.
std::optional<std::string> utf8_error(std::string_view s);

// `bytes` as UTF-8 with each ill-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// One code point of UTF-8 text at byte `i` (< s.size()): its value and byte
// length. An ill-formed sequence counts as U+FFFD of its length, so text
// that is not UTF-8 is still walked safely.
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
