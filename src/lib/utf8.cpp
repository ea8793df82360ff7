/*
 * Decodes UTF-8 one code point at a time and builds the other helpers on that walk. valid_utf8
 * checks lead-byte ranges and continuation bytes itself and uses decode only for the value. trim
 * scans every code point to find the first and last that is not white space. scalar_count only
 * counts bytes that are not continuation bytes. decode turns a broken sequence into U+FFFD of
 * length one, so every walk advances.
 */
#include "lib/utf8.hpp"

#include <cstdint>

namespace kelno::utf8 {
namespace {

// Continuation bytes have the bit pattern 10xxxxxx.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

CodePoint decode(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    // The length comes from the lead byte's high bits; a stray continuation byte (0x80–0xBF) gives
    // 0.
    const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
    // Keeps the lead byte's payload bits. For C3 A9, 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 =
    // 0xE9.
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (!is_continuation(b)) return {0xFFFD, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) { ++i; continue; }
        std::size_t len;
        char32_t min;
        if (c >= 0xC2 && c <= 0xDF) { len = 2; min = 0x80; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; min = 0x800; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; min = 0x10000; }
        else return false;
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if (!is_continuation(static_cast<unsigned char>(s[i + k]))) return false;
        }
        // The structure was checked above, so decode returns the full value. The range test then
        // rejects overlong forms, surrogates and values above U+10FFFF.
        const char32_t cp = decode(s, i).value;
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    // begin starts past the end and end at 0, so empty or all-white-space text yields an empty
    // view.
    std::size_t begin = s.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto cp = decode(s, i);
        if (!is_white_space(cp.value)) {
            if (begin == s.size()) begin = i;
            end = i + cp.size;
        }
        i += cp.size;
    }
    return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    // Counts lead bytes, which equals the scalar count only for valid UTF-8.
    for (char c : s) {
        if (!is_continuation(static_cast<unsigned char>(c))) ++n;
    }
    return n;
}

}  // namespace kelno::utf8
