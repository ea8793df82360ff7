// The JSON writer and number formatting.

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "foundation/json.hpp"
#include "foundation/json_internal.hpp"
#include "foundation/utf8.hpp"

namespace kelno::json {

namespace {

// A finite number as its shortest round-trip digits: value = d.ddd × 10^exp.
struct Decimal {
    bool negative = false;
    // The significant digits with the decimal point removed; for 1.5e-7, to_chars gives "1.5e-07",
    // so digits is "15" and exp is -7.
    std::string digits;
    int exp = 0;
};

// Splits std::to_chars' shortest scientific text into an optional '-', the mantissa digits with
// '.' skipped, and the signed exponent after 'e'. For -1234.5 the text is "-1.2345e+03", which
// gives negative, digits "12345" and exp 3. Every caller rejects non-finite values first, so the
// text always has this shape.
template <class F>
Decimal decompose(F v) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view s(buf, std::size_t(res.ptr - buf));
    Decimal d;
    std::size_t i = 0;
    if (s[i] == '-') {
        d.negative = true;
        ++i;
    }
    for (; i < s.size() && s[i] != 'e'; ++i)
        if (s[i] != '.') d.digits += s[i];
    ++i;
    int sign = 1;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) sign = s[i++] == '-' ? -1 : 1;
    for (; i < s.size(); ++i) d.exp = d.exp * 10 + (s[i] - '0');
    d.exp *= sign;
    return d;
}

// Plain digits up to 10^`limit` (whole values with ".0"), small values down
// to 0.0000x in positional form, anything else as 1e20 / 1.5e-7.
std::string format_float(const Decimal& d, int limit) {
    const int len = int(d.digits.size());
    const int kk = d.exp + 1;  // 10^(kk-1) <= |v| < 10^kk
    const int k = kk - len;    // |v| = digits × 10^k
    std::string out = d.negative ? "-" : "";
    // A whole number that fits under the limit. For 1500.0, digits is "15" and exp is 3, so kk is
    // 4 and k is 2; the output is "15", then "00", then ".0", giving "1500.0".
    if (0 <= k && kk <= limit) {
        out += d.digits;
        out.append(std::size_t(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= limit) {
        out += d.digits.substr(0, std::size_t(kk));
        out += '.';
        out += d.digits.substr(std::size_t(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(std::size_t(-kk), '0');
        out += d.digits;
    } else {
        // Exponent form, written as kk-1 with no '+' and no zero padding. 1e20 has digits "1" and
        // kk 21, which gives "1e20". 1.5e-7 has kk -6, which gives "1.5e-7".
        out += d.digits[0];
        if (len > 1) {
            out += '.';
            out += d.digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

void write_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            bool valid = false;
            // The sequence length is used to advance whether or not the sequence is valid. A valid
            // sequence is copied as-is. An invalid one is replaced by a single fixed three-byte
            // sequence.
            const std::size_t len = utf8::sequence_length(s, i, valid);
            if (valid)
                out.append(s.substr(i, len));
            else
                out += "\xEF\xBF\xBD";
            i += len;
            continue;
        }
        ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += char(c);
                }
        }
    }
    out += '"';
}

}  // namespace

namespace detail {

// Always positional, never exponent form, whatever the magnitude; non-finite values get the names
// NaN, inf and -inf. 1e20 has digits "1" and exp 20, which gives "1" plus twenty zeros plus ".0".
// 1.5e-7 has exp -7, which gives "0." plus six zeros plus "15".
std::string float_description(double v) {
    if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
    const Decimal d = decompose(v);
    const int len = int(d.digits.size());
    std::string out = d.negative ? "-" : "";
    if (d.exp >= len - 1) {
        out += d.digits;
        out.append(std::size_t(d.exp - (len - 1)), '0');
        out += ".0";
    } else if (d.exp >= 0) {
        out += d.digits.substr(0, std::size_t(d.exp + 1));
        out += '.';
        out += d.digits.substr(std::size_t(d.exp + 1));
    } else {
        out += "0.";
        out.append(std::size_t(-d.exp - 1), '0');
        out += d.digits;
    }
    return out;
}

}  // namespace detail

// ---- Writer ----------------------------------------------------------------------

void Writer::begin_value() {
    // Runs before every key and value. A value right after key() adds nothing, because the key
    // already wrote the colon. At top level, with no container open, nothing is added. Inside a
    // container, each entry after the first gets ',', and Pretty style starts each entry on a new
    // line indented two spaces per open level.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    // counts_.back() counts the entries of the innermost open container; the post-increment tests
    // the count from before this entry.
    if (counts_.back()++ > 0) out_ += ',';
    if (style_ == Style::Pretty) {
        out_ += '\n';
        out_.append(2 * counts_.size(), ' ');
    }
}

// The new zero count means the container's first entry gets no comma and is indented one level
// deeper.
void Writer::open(char bracket) {
    begin_value();
    out_ += bracket;
    counts_.push_back(0);
}

void Writer::close(char bracket) {
    if (!counts_.empty()) {
        const std::uint32_t entries = counts_.back();
        counts_.pop_back();
        // A newline and the parent's indent come only when the container had entries, so an empty
        // one prints as {} or [] even in Pretty style.
        if (style_ == Style::Pretty && entries > 0) {
            out_ += '\n';
            out_.append(2 * counts_.size(), ' ');
        }
    }
    out_ += bracket;
}

Writer& Writer::begin_object() {
    open('{');
    return *this;
}
Writer& Writer::end_object() {
    close('}');
    return *this;
}
Writer& Writer::begin_array() {
    open('[');
    return *this;
}
Writer& Writer::end_array() {
    close(']');
    return *this;
}

// A key takes the comma and indent like a value. after_key_ then makes the following value skip
// both.
Writer& Writer::key(std::string_view name) {
    begin_value();
    write_string(out_, name);
    out_ += style_ == Style::Pretty ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::null() {
    begin_value();
    out_ += "null";
    return *this;
}

Writer& Writer::value(bool v) {
    begin_value();
    out_ += v ? "true" : "false";
    return *this;
}

Writer& Writer::value(std::string_view v) {
    begin_value();
    write_string(out_, v);
    return *this;
}

Writer& Writer::value(float v) {
    // Non-finite values are written as null, since JSON has no NaN or infinity. The limit 13,
    // against 16 for double, is the power of ten where whole numbers switch to exponent form.
    if (!std::isfinite(v)) return null();
    begin_value();
    out_ += format_float(decompose(v), 13);
    return *this;
}

Writer& Writer::value(double v) {
    if (!std::isfinite(v)) return null();
    begin_value();
    out_ += format_float(decompose(v), 16);
    return *this;
}

Writer& Writer::value(std::span<const std::string> items) {
    begin_array();
    for (const auto& item : items) value(item);
    return end_array();
}

Writer& Writer::signed_value(std::int64_t v) {
    begin_value();
    out_ += std::to_string(v);
    return *this;
}

Writer& Writer::unsigned_value(std::uint64_t v) {
    begin_value();
    out_ += std::to_string(v);
    return *this;
}

// Replays an nlohmann::json tree through this writer, so it gets the same formatting. discarded is
// written as null, binary becomes an array of byte numbers, and object members follow the
// library's iteration order.
Writer& Writer::raw(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded: return null();
        case T::boolean: return value(v.get<bool>());
        case T::number_integer: return signed_value(v.get<std::int64_t>());
        case T::number_unsigned: return unsigned_value(v.get<std::uint64_t>());
        case T::number_float: return value(v.get<double>());
        case T::string: return value(std::string_view(v.get_ref<const std::string&>()));
        case T::binary:
            begin_array();
            for (std::uint8_t b : v.get_binary()) unsigned_value(b);
            return end_array();
        case T::array:
            begin_array();
            for (const auto& e : v) raw(e);
            return end_array();
        case T::object:
            begin_object();
            for (auto it = v.begin(); it != v.end(); ++it) {
                key(it.key());
                raw(it.value());
            }
            return end_object();
    }
    // Reached only for a type that matches none of the cases.
    return null();
}

}  // namespace kelno::json
