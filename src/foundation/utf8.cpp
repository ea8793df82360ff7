/*
 * Every walk over text here steps by sequence_length, so valid_utf8, utf8_error, lossy and decode
 * agree on where each sequence or ill-formed prefix starts and ends. trim walks by decode, and
 * scalar_count counts lead bytes.
 */
#include "foundation/utf8.hpp"

#include <cstdint>

namespace kelno::utf8 {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::size_t sequence_length(std::string_view s, std::size_t i, bool& valid) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    valid = false;
    std::size_t need = 0;
    // Only the first continuation byte gets a narrowed range. The cases below narrow it to rule
    // out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4). The loop resets
    // it to 80..BF after that byte.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (lead < 0x80) {
        valid = true;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead == 0xE0) {
        need = 2, lo = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        need = 2;
    } else if (lead == 0xED) {
        need = 2, hi = 0x9F;  // no surrogates
    } else if (lead == 0xF0) {
        need = 3, lo = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        need = 3;
    } else if (lead == 0xF4) {
        need = 3, hi = 0x8F;
    } else {
        // Continuation bytes, C0, C1 and F5..FF cannot start a sequence, so each is one invalid
        // byte.
        return 1;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // The text ends mid-sequence: the lead byte and the k-1 continuations seen form the
        // ill-formed prefix. For example, E2 82 at the end gives 2.
        if (i + k >= s.size()) return k;
        const unsigned char c = byte(i + k);
        // The offending byte is not counted, so it is read again as the start of the next
        // sequence. For example, E2 41 gives 1, and 41 then decodes as 'A'.
        if (c < lo || c > hi) return k;
        lo = 0x80, hi = 0xBF;
    }
    valid = true;
    return need + 1;
}

CodePoint decode(std::string_view s, std::size_t i) {
    bool valid;
    const std::size_t len = sequence_length(s, i, valid);
    if (!valid) return {0xFFFD, len};
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (len == 1) return {b0, 1};
    // 0x7F >> len keeps the lead byte's payload bits. With len 2 the mask is 0x1F, so C3 A9
    // decodes as (0x03 << 6) | 0x29 = U+00E9.
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, len};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        bool valid;
        i += sequence_length(s, i, valid);
        if (!valid) return false;
    }
    return true;
}

std::optional<std::string> utf8_error(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        bool valid;
        const std::size_t len = sequence_length(s, i, valid);
        if (!valid) {
            // Only a lead byte whose sequence ran into the end of the text
            // reaches the end without an offending byte.
            const auto lead = static_cast<unsigned char>(s[i]);
            // Example: E2 82 at the end gives len 2 reaching the end, so the text is incomplete
            // from index 0. E2 41 gives len 1, an invalid sequence of 1 byte.
            if (i + len == s.size() && lead >= 0xC2 && lead <= 0xF4) {
                return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            }
            return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " +
                   std::to_string(i);
        }
        i += len;
    }
    return std::nullopt;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        bool valid;
        const std::size_t len = sequence_length(bytes, i, valid);
        if (valid) {
            out.append(bytes.substr(i, len));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        i += len;
    }
    return out;
}

std::string_view trim(std::string_view s) {
    // begin starts past the end to mean "not found". Empty or all-space text leaves begin at size
    // and end at 0, which gives an empty view. Example: "  ab " gives begin 2 and end 4.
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
    // Valid UTF-8 has exactly one non-continuation byte per scalar value, so counting those bytes
    // counts scalars. For example, C3 A9 counts as 1.
    for (char c : s) {
        if (!is_continuation(static_cast<unsigned char>(c))) ++n;
    }
    return n;
}

}  // namespace kelno::utf8
