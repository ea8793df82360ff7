// The JSON parser and the typed reader.
//
// The parser builds a tree that keeps members in text order, repeated keys
// and byte offsets. On a syntax error it stops and leaves a partial tree: the
// containers on the path to the error are marked `cut` and hold their complete
// items, and a Broken node stands where a value could not be parsed. The
// reader then walks that tree in text order and meets the syntax error only
// where a streaming reader would have met it: a type error of an earlier
// member, or of the container that holds the error, comes first.
//
// Positions follow one convention: an error "at offset k" is reported at the
// line of byte k - 1 and the column of byte k - 1 within it (1-based), i.e.
// the last byte consumed; a fault of the byte at offset p is thus reported
// "at offset p + 1", its own column.

#include "foundation/json.hpp"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>

#include "foundation/json_internal.hpp"
#include "foundation/utf8.hpp"

namespace kelno::json {

std::string position_suffix(std::string_view text, std::size_t at) {
    at = std::min(at, text.size());
    std::size_t line_start = 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
}

namespace {

constexpr std::size_t kMaxDepth = 128;  // a container at this nesting level fails

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns the index of the first non-blank byte at or after i, or s.size() when only blanks
// remain; i must not exceed s.size().
std::size_t skip_ws(std::string_view s, std::size_t i) {
    while (i < s.size() && is_ws(s[i])) ++i;
    return i;
}

// Locale-independent strtod (the GUI sets the user's locale, whose decimal
// separator may be a comma).
double parse_double(const std::string& token, bool& overflow) {
    // The "C" locale is created once and kept for the process. Only an infinite result counts as
    // overflow, so a token that underflows still gives a finite value and is accepted: "1e400"
    // sets overflow, "1e-400" does not.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    double d = strtod_l(token.c_str(), nullptr, c_locale);
    overflow = std::isinf(d);
    return d;
}

// Writes cp as one to four UTF-8 bytes, the count chosen by its magnitude; from unicode_escape it
// is at most 0x10FFFF and never a lone surrogate. Example: U+00E9 takes the two-byte branch and
// gives 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// ---- Parser --------------------------------------------------------------------

class Parser {
public:
    // value_form decides what happens to a number that overflows a double: true (parse) makes it a
    // syntax error, and false (run_text) keeps it as an OutOfRange node that only a reader looking
    // at it rejects. The parser only views the text, so the text must outlive it.
    Parser(std::string_view text, bool value_form) : s_(text), value_form_(value_form) {}

    // Parses one value from offset 0 and returns the tree even when parsing failed. Trailing
    // non-blank bytes are recorded rather than failed, and only after a complete value, so the
    // caller can report them after reading.
    Node parse_root() {
        Node root = value(0);
        if (!failed()) {
            i_ = skip_ws(s_, i_);
            if (i_ < s_.size()) trailing_at_ = peek_at();
        }
        return root;
    }

    // message_ doubles as the failed flag; every parse path returns as soon as it calls fail_at,
    // so at most one error is recorded per parse.
    bool failed() const { return message_ != nullptr; }
    const char* message() const { return message_; }
    std::size_t at() const { return at_; }
    std::optional<std::size_t> trailing_at() const { return trailing_at_; }

private:
    // The offset for a fault of the byte at i_ under the file's convention, one past it, or the
    // text's length when i_ is at the end.
    std::size_t peek_at() const { return std::min(i_ + 1, s_.size()); }
    // A fault of the next, unconsumed byte (or of the end of the text).
    void fail_peek(const char* message) { fail_at(message, peek_at()); }
    // A fault found after consuming up to i_.
    void fail_here(const char* message) { fail_at(message, i_); }
    void fail_at(const char* message, std::size_t at) {
        message_ = message;
        at_ = at;
    }

    static Node broken() {
        Node n;
        n.kind = Kind::Broken;
        return n;
    }

    // begin is taken after leading blanks and end after the value, so the pair brackets the
    // value's own bytes. Each failure path instead returns a Broken node or a cut container before
    // end is assigned.
    Node value(std::size_t depth) {
        i_ = skip_ws(s_, i_);
        if (i_ == s_.size()) {
            fail_peek("EOF while parsing a value");
            return broken();
        }
        Node n;
        n.begin = i_;
        switch (s_[i_]) {
            case 'n':
                ++i_;
                if (!ident("ull")) return broken();
                n.kind = Kind::Null;
                break;
            case 't':
                ++i_;
                if (!ident("rue")) return broken();
                n.kind = Kind::Bool;
                n.boolean = true;
                break;
            case 'f':
                ++i_;
                if (!ident("alse")) return broken();
                n.kind = Kind::Bool;
                break;
            case '"':
                ++i_;
                if (!string(n.str)) return broken();
                n.kind = Kind::String;
                break;
            case '[':
            case '{':
                // depth counts the enclosing containers, so the root container checks 1 and a
                // container inside 127 others is refused at its opening bracket, which is not
                // consumed.
                if (depth + 1 >= kMaxDepth) {
                    // Left as a cut container, so that a reader expecting
                    // another type still reports its type error first.
                    n.kind = s_[i_] == '[' ? Kind::Array : Kind::Object;
                    n.cut = true;
                    fail_peek("recursion limit exceeded");
                    return n;
                }
                ++i_;
                // i_ has already moved past the bracket, so the bracket is read one byte back.
                if (s_[i_ - 1] == '[')
                    array(n, depth + 1);
                else
                    object(n, depth + 1);
                break;
            default:
                // A number starts with '-' or a digit; anything else, including a leading '+' or
                // '.', is not a value.
                if (s_[i_] == '-' || is_digit(s_[i_])) {
                    if (!number(n)) return broken();
                    break;
                }
                fail_peek("expected value");
                return broken();
        }
        n.end = i_;
        return n;
    }

    // Matches the rest of a literal after its first letter. A wrong byte is consumed before
    // failing, so fail_here reports it at its own column: "nul" at the end of the text is an EOF
    // error, and "nulx" fails at the 'x'.
    bool ident(std::string_view rest) {
        for (char want : rest) {
            if (i_ == s_.size()) {
                fail_here("EOF while parsing a value");
                return false;
            }
            if (s_[i_++] != want) {
                fail_here("expected ident");
                return false;
            }
        }
        return true;
    }

    // Follows the JSON number grammar and sorts the token into a kind. A whole number that fits a
    // u64 becomes Unsigned, and a negative whole number down to -2^63 becomes Signed. Anything
    // else is re-read in full by parse_double as a Float. Signed therefore only ever holds
    // negative numbers.
    bool number(Node& n) {
        const std::size_t start = i_;
        const bool negative = s_[i_] == '-';
        if (negative) ++i_;
        if (i_ == s_.size()) {
            fail_here("EOF while parsing a value");
            return false;
        }
        std::uint64_t significand = 0;
        bool wide = false;  // more digits than a u64 holds: read as a double
        const char first = s_[i_++];
        // A leading zero may only be followed by '.', an exponent or the end of the number, so
        // "01" fails at the '1'.
        if (first == '0') {
            if (i_ < s_.size() && is_digit(s_[i_])) {
                fail_peek("invalid number");
                return false;
            }
        } else if (first >= '1' && first <= '9') {
            significand = std::uint64_t(first - '0');
            while (i_ < s_.size() && is_digit(s_[i_])) {
                const std::uint64_t digit = std::uint64_t(s_[i_] - '0');
                // Tests significand * 10 + digit > max without overflowing. Example: after
                // 1844674407370955161, the digit 5 still fits (max is 18446744073709551615), but a
                // 6 makes (max - 6) / 10 round down below the significand and sets wide.
                if (!wide && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                    wide = true;
                // Once wide is set, the significand stops changing but digits are still consumed;
                // the value then comes from parse_double over the whole token.
                if (!wide) significand = significand * 10 + digit;
                ++i_;
            }
        } else {
            fail_here("invalid number");
            return false;
        }
        bool fractional = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            fractional = true;
            ++i_;
            const std::size_t digits = i_;
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
            // A '.' needs at least one digit after it: "1." at the end of the text is an EOF
            // error, and "1.x" is reported at the 'x'.
            if (i_ == digits) {
                fail_peek(i_ < s_.size() ? "invalid number" : "EOF while parsing a value");
                return false;
            }
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            fractional = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ == s_.size()) {
                fail_here("EOF while parsing a value");
                return false;
            }
            // The first exponent digit is consumed before the check, so a wrong byte such as the
            // 'x' in "1e+x" is reported at its own column.
            if (!is_digit(s_[i_++])) {
                fail_here("invalid number");
                return false;
            }
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }

        if (!fractional && !wide) {
            if (!negative) {
                n.kind = Kind::Unsigned;
                n.uint = significand;
                return true;
            }
            // -2^63 is assigned directly because negating 2^63 as int64_t would overflow. "-0"
            // (significand 0) and magnitudes above 2^63, such as "-9223372036854775809", fall
            // through to the double path.
            if (significand != 0 && significand <= (std::uint64_t(1) << 63)) {
                n.kind = Kind::Signed;
                n.sint = significand == (std::uint64_t(1) << 63) ? std::numeric_limits<std::int64_t>::min()
                                                                 : -std::int64_t(significand);
                return true;
            }
            // "-0" and whole numbers below -2^63 are floats.
        }
        bool overflow = false;
        n.real = parse_double(std::string(s_.substr(start, i_ - start)), overflow);
        n.kind = Kind::Float;
        // Reached for tokens like "1e999"; the error offset is the token's end, which reports its
        // last byte.
        if (overflow) {
            if (value_form_) {
                fail_here("number out of range");
                return false;
            }
            // Only an error for a reader that looks at the number; a skipped
            // value may hold it.
            n.kind = Kind::OutOfRange;
        }
        return true;
    }

    // Reads exactly four hex digits at i_ into out, most significant first. With fewer than four
    // bytes left it consumes the rest and reports EOF. On a bad digit anywhere it still consumes
    // all four, so the error lands on the fourth byte whichever one was wrong.
    bool hex4(std::uint32_t& out) {
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            fail_here("EOF while parsing a string");
            return false;
        }
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_ + std::size_t(k)];
            std::uint32_t v;
            if (c >= '0' && c <= '9')
                v = std::uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                v = std::uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v = std::uint32_t(c - 'A' + 10);
            else {
                i_ += 4;
                fail_here("invalid escape");
                return false;
            }
            out = out * 16 + v;
        }
        i_ += 4;
        return true;
    }

    bool unicode_escape(std::string& out) {
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail_here("lone leading surrogate in hex escape");
            return false;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            for (char want : {'\\', 'u'}) {
                if (i_ == s_.size()) {
                    fail_here("EOF while parsing a string");
                    return false;
                }
                if (s_[i_++] != want) {
                    fail_here("unexpected end of hex escape");
                    return false;
                }
            }
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
                fail_here("lone leading surrogate in hex escape");
                return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
    }

    // After the opening quote; leaves i_ past the closing one.
    bool string(std::string& out) {
        // Copies runs of plain printable ASCII in one append each, then handles the byte that
        // stopped the run. A quote ends the string and a backslash starts an escape. A control
        // byte fails, and a byte of 0x80 or more must start a valid UTF-8 sequence, which is
        // copied unchanged. Text decoded so far stays in out even when the string later fails.
        for (;;) {
            std::size_t run = i_;
            while (run < s_.size()) {
                const unsigned char c = static_cast<unsigned char>(s_[run]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++run;
            }
            out.append(s_.substr(i_, run - i_));
            i_ = run;
            if (i_ == s_.size()) {
                fail_here("EOF while parsing a string");
                return false;
            }
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c == '\\') {
                ++i_;
                if (i_ == s_.size()) {
                    fail_here("EOF while parsing a string");
                    return false;
                }
                switch (s_[i_++]) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u':
                        if (!unicode_escape(out)) return false;
                        break;
                    // Any other escaped byte, such as the 'x' of "\x", has already been consumed
                    // and is reported at its own column.
                    default: fail_here("invalid escape"); return false;
                }
                continue;
            }
            // A raw control byte such as a literal newline is not allowed inside a string; it is
            // consumed so that it is reported at its own column.
            if (c < 0x20) {
                ++i_;
                fail_here("control character (\\u0000-\\u001F) found while parsing a string");
                return false;
            }
            bool valid = false;
            const std::size_t len = utf8::sequence_length(s_, i_, valid);
            // Reported at the first byte of the bad sequence, which is not consumed.
            if (!valid) {
                fail_peek("invalid unicode code point");
                return false;
            }
            out.append(s_.substr(i_, len));
            i_ += len;
        }
    }

    // After '['.
    void array(Node& n, std::size_t depth) {
        // Each item after the first needs a comma, and a comma directly before ']' is a trailing
        // comma. A failed item is still pushed, so items holds the complete elements plus at most
        // one final Broken or cut one. Example: "[1,2,]" keeps 1 and 2, marks the array cut and
        // records "trailing comma" at the ']'.
        n.kind = Kind::Array;
        for (bool first = true;; first = false) {
            i_ = skip_ws(s_, i_);
            if (i_ == s_.size()) return cut(n, "EOF while parsing a list");
            if (s_[i_] == ']') {
                ++i_;
                return;
            }
            if (!first) {
                if (s_[i_] != ',') return cut(n, "expected `,` or `]`");
                i_ = skip_ws(s_, i_ + 1);
                if (i_ == s_.size()) return cut(n, "EOF while parsing a value");
                if (s_[i_] == ']') return cut(n, "trailing comma");
            }
            n.items.push_back(value(depth));
            if (failed()) {
                n.cut = true;
                return;
            }
        }
    }

    // After '{'.
    void object(Node& n, std::size_t depth) {
        // Works like array but keeps keys, key_ends and items in step. A key enters keys and
        // key_ends only once its string is complete, and items gets exactly one entry per key, a
        // Broken node when the colon is missing. key_ends holds the offset just past the key's
        // closing quote.
        n.kind = Kind::Object;
        for (bool first = true;; first = false) {
            i_ = skip_ws(s_, i_);
            if (i_ == s_.size()) return cut(n, "EOF while parsing an object");
            if (s_[i_] == '}') {
                ++i_;
                return;
            }
            if (!first) {
                if (s_[i_] != ',') return cut(n, "expected `,` or `}`");
                i_ = skip_ws(s_, i_ + 1);
                if (i_ == s_.size()) return cut(n, "EOF while parsing a value");
                if (s_[i_] == '}') return cut(n, "trailing comma");
            }
            // Checked before anything is consumed, so "{1:2}" is reported at the '1'.
            if (s_[i_] != '"') return cut(n, "key must be a string");
            ++i_;
            std::string key;
            // A failed key pushes nothing, so the three vectors keep equal lengths.
            if (!string(key)) {
                n.cut = true;
                return;
            }
            // The key stays even when what follows is broken: a repeated key
            // is reported before the colon is looked at.
            n.keys.push_back(std::move(key));
            n.key_ends.push_back(i_);
            i_ = skip_ws(s_, i_);
            if (i_ == s_.size() || s_[i_] != ':') {
                fail_peek(i_ == s_.size() ? "EOF while parsing an object" : "expected `:`");
                n.items.push_back(broken());
                n.cut = true;
                return;
            }
            ++i_;
            n.items.push_back(value(depth));
            if (failed()) {
                n.cut = true;
                return;
            }
        }
    }

    // Used for faults of the byte at i_ itself, such as EOF, a missing separator or a misplaced
    // closing bracket. It records the error and marks n cut, so readers meet the error after n's
    // complete items.
    void cut(Node& n, const char* message) {
        fail_peek(message);
        n.cut = true;
    }

    // s_ is the parsed text and i_ the next unconsumed byte. message_ and at_ hold the one
    // recorded error and its offset, and trailing_at_ holds the offset of the first non-blank byte
    // after a complete root, if there is one.
    std::string_view s_;
    bool value_form_;
    std::size_t i_ = 0;
    const char* message_ = nullptr;
    std::size_t at_ = 0;
    std::optional<std::size_t> trailing_at_;
};

// ---- Descriptions of values in error texts --------------------------------------

// The text between double quotes, a backslash before " and \, control
// characters as escapes.
std::string quote_for_message(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            bool valid = false;
            const std::size_t len = utf8::sequence_length(s, i, valid);
            // C1 controls (U+0080..U+009F) are escaped like the C0 ones.
            if (valid && len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
                const unsigned cp = static_cast<unsigned char>(s[i + 1]);
                out += "\\u{";
                out += hex[cp >> 4];
                out += hex[cp & 15];
                out += '}';
            } else {
                out += valid ? std::string(s.substr(i, len)) : std::string("\xEF\xBF\xBD");
            }
            i += len;
            continue;
        }
        ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 16) out += hex[c >> 4];
                    out += hex[c & 15];
                    out += '}';
                } else {
                    out += char(c);
                }
        }
    }
    out += '"';
    return out;
}

// Phrases a value for "invalid type" and "invalid value" messages; OutOfRange and Broken nodes
// fall through to the generic "value".
std::string describe(const Node& n) {
    switch (n.kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned: return "integer `" + std::to_string(n.uint) + "`";
        case Kind::Signed: return "integer `" + std::to_string(n.sint) + "`";
        case Kind::Float: return "floating point `" + detail::float_description(n.real) + "`";
        case Kind::String: return "string " + quote_for_message(n.str);
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
        case Kind::OutOfRange:
        case Kind::Broken: break;
    }
    return "value";
}

}  // namespace

// ---- Reading state ---------------------------------------------------------------

namespace detail {

// Carries what a read needs besides the node: whether positions exist (text form), the parse error
// that Broken and cut nodes stand for, and the error message. Readers stop at the first false, so
// error holds a single message.
class Cursor {
public:
    bool text_form = false;
    std::string_view text;         // text form: the whole text
    const char* syntax = nullptr;  // text form: the parse's error, met at Broken / cut nodes
    std::size_t syntax_at = 0;
    std::string error;

    // Always returns false, so a reader can return c.fail(...) directly; outside the text form
    // `at` is ignored and the message carries no position.
    bool fail(std::string message, std::size_t at) {
        error = std::move(message);
        if (text_form) error += position_suffix(text, at);
        return false;
    }

    // Without a recorded parse error, as when run_value reads a tree, a Broken or cut node is
    // reported with this generic EOF message.
    bool fail_syntax() { return fail(syntax ? syntax : "EOF while parsing a value", syntax_at); }

    // The value is not of the expected JSON type.
    bool fail_type(const Node& n, std::string_view expected) {
        // Broken and OutOfRange nodes are not values of a wrong type, so they report the syntax
        // error or the range error instead. A scalar is reported at its end, its last byte:
        // reading "abc" as u32 gives "invalid type: string \"abc\", expected u32" at the closing
        // quote.
        switch (n.kind) {
            case Kind::Broken: return fail_syntax();
            case Kind::OutOfRange: return fail("number out of range", n.end);
            // A container is judged by its opening bracket, before it is entered.
            case Kind::Array:
            case Kind::Object:
                return fail("invalid type: " + describe(n) + ", expected " + std::string(expected), n.begin);
            default:
                return fail("invalid type: " + describe(n) + ", expected " + std::string(expected), n.end);
        }
    }

    // A number of the right type out of the expected range.
    bool fail_value(const Node& n, std::string_view expected) {
        // Also reported at the number's end. Example: -1 read as u32 gives "invalid value: integer
        // `-1`, expected u32".
        return fail("invalid value: " + describe(n) + ", expected " + std::string(expected), n.end);
    }

    // A value nobody reads: only a syntax error inside it counts.
    bool skip(const Node& n) {
        // A nested parse error marks every enclosing container cut, so checking n alone is enough;
        // a complete subtree passes even when it holds an OutOfRange number.
        if (n.kind == Kind::Broken || n.cut) return fail_syntax();
        return true;
    }
};

namespace {

// Turns the reader's outcome into a Status that carries the Cursor's message.
Status finish(Cursor& c, bool ok) {
    if (!ok) return kelno::fail(std::move(c.error));
    return {};
}

}  // namespace

// value_form is false, so an overflowing number stays an OutOfRange node. The reader runs first,
// so an error it meets earlier in text order wins; a parse error it did not meet comes next, and
// trailing characters are checked only after a complete value was read. Example: "[true, 1" read
// as a list of strings reports the type error at true, not the EOF.
Status run_text(std::string_view text, ReadFn read) {
    Parser parser(text, false);
    const Node root = parser.parse_root();
    Cursor c;
    c.text_form = true;
    c.text = text;
    if (parser.failed()) {
        c.syntax = parser.message();
        c.syntax_at = parser.at();
    }
    if (!read.call(read.self, c, root)) return finish(c, false);
    if (parser.failed()) return finish(c, c.fail_syntax());
    if (auto at = parser.trailing_at()) return finish(c, c.fail("trailing characters", *at));
    return {};
}

// Reads a tree without text, so messages carry no position and fail_syntax uses its generic
// message.
Status run_value(const Node& value, ReadFn read) {
    Cursor c;
    return finish(c, read.call(read.self, c, value));
}

// The conversion runs first, so its failure, such as the recursion limit, is returned before any
// reading.
Status run_nlohmann(const nlohmann::json& value, ReadFn read) {
    KELNO_ASSIGN_OR_RETURN(const Node tree, from_nlohmann(value));
    return run_value(tree, read);
}

// Reads a record from an object, matching keys to field keys, or from an array, matching elements
// to fields by position; any other node is a type error. A field that is not given is filled where
// the field allows it (absent_fills for objects, short_fills for arrays) and reported otherwise.
bool read_record(Cursor& c, const Node& n, const RecordInfo& record, void* out) {
    const auto& fields = record.fields;
    if (n.kind == Kind::Object) {
        std::vector<char> seen(fields.size(), 0);
        // Unknown keys are only skipped, so they may repeat; a known key seen twice fails, as in
        // {"a":1,"a":2} for a record with field a.
        auto visit = [&](std::size_t m) {
            const std::string& key = n.keys[m];
            std::size_t f = 0;
            while (f < fields.size() && fields[f].key != key) ++f;
            if (f == fields.size()) return c.skip(n.items[m]);
            if (seen[f]) {
                // The position is the first non-blank byte after the key, normally its colon.
                // Without text there is no position, so 0 is passed.
                const std::size_t at = c.text_form ? skip_ws(c.text, n.key_ends[m]) : 0;
                return c.fail("duplicate field `" + key + "`", at);
            }
            seen[f] = 1;
            return fields[f].impl->read(c, n.items[m], out);
        };
        // The text form visits members in text order and meets a cut only after the complete
        // members, as a streaming reader would. A syntax error therefore wins over a missing
        // field.
        if (c.text_form) {
            for (std::size_t m = 0; m < n.items.size(); ++m)
                if (!visit(m)) return false;
            if (n.cut) return c.fail_syntax();
        } else {
            // As a sorted map holds them; a repeated key stays next to its twin.
            std::vector<std::size_t> order(n.items.size());
            std::iota(order.begin(), order.end(), std::size_t(0));
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return n.keys[a] < n.keys[b]; });
            for (std::size_t m : order)
                if (!visit(m)) return false;
        }
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (seen[f]) continue;
            // Reported at the object's end: {"a":1} for a record that requires b gives "missing
            // field `b`".
            if (!fields[f].absent_fills) return c.fail("missing field `" + fields[f].key + "`", n.end);
            fields[f].impl->fill(out);
        }
        return true;
    }

    if (n.kind == Kind::Array) {
        // Elements are read by position. A shorter array is completed by short_fills fields or
        // fails with its actual length: [1,2] for a record R of three fields without short_fills
        // gives "invalid length 2, expected struct R with 3 elements".
        const std::size_t count = fields.size();
        for (std::size_t f = 0; f < count; ++f) {
            if (f < n.items.size()) {
                if (!fields[f].impl->read(c, n.items[f], out)) return false;
            } else if (n.cut) {
                return c.fail_syntax();
            } else if (fields[f].short_fills) {
                fields[f].impl->fill(out);
            } else {
                return c.fail("invalid length " + std::to_string(f) + ", expected struct " + record.name +
                                  " with " + std::to_string(count) + " elements",
                              n.end);
            }
        }
        // Execution also continues past this point when every field was read but the array was
        // cut, because the text after the last field must then be judged.
        if (n.items.size() <= count && !n.cut) return true;
        if (!c.text_form) {
            return c.fail(
                "invalid length " + std::to_string(n.items.size()) + ", expected fewer elements in array", 0);
        }
        // Text form: the record is complete, so whatever follows its last
        // field other than the closing bracket is judged as such.
        std::size_t p = skip_ws(c.text, count == 0 ? n.begin + 1 : n.items[count - 1].end);
        const std::size_t size = c.text.size();
        if (p == size) return c.fail("EOF while parsing a list", size);
        if (c.text[p] == ',') {
            p = skip_ws(c.text, p + 1);
            if (p < size && c.text[p] == ']') return c.fail("trailing comma", p + 1);
        }
        return c.fail("trailing characters", std::min(p + 1, size));
    }

    return c.fail_type(n, "struct " + record.name);
}

// Hands each element to `each` in order; a cut list reports its syntax error only after every
// complete element was read.
bool read_list(Cursor& c, const Node& n, void* context, ElementFn each) {
    if (n.kind != Kind::Array) return c.fail_type(n, "a sequence");
    for (const Node& e : n.items)
        if (!each(c, e, context)) return false;
    if (n.cut) return c.fail_syntax();
    return true;
}

// Passes members in text order, passing a repeated key once per occurrence; the cut check follows,
// as in read_list.
bool read_map(Cursor& c, const Node& n, void* context, MemberFn each) {
    if (n.kind != Kind::Object) return c.fail_type(n, "a map");
    for (std::size_t m = 0; m < n.items.size(); ++m)
        if (!each(c, n.keys[m], n.items[m], context)) return false;
    if (n.cut) return c.fail_syntax();
    return true;
}

// Looks up the camel-cased name and keeps the last of any repeated keys. An optional argument that
// is absent or null yields nullptr; a required one must be present but may be null, which is left
// to its reader.
Result<const Node*> find_arg(const Node& payload, std::string_view command, std::string_view name,
                             bool optional) {
    const std::string key = camel_case(name);
    const Node* v = payload.kind == Kind::Object ? payload.find(key) : nullptr;
    if (optional) return v && v->kind != Kind::Null ? v : nullptr;
    // An absent key is the bridge's own text, not wrapped in "invalid args".
    if (!v) return kelno::fail("command " + std::string(command) + " missing required key " + key);
    return v;
}

// Example: name "file_path" for command "open" gives "invalid args `filePath` for command `open`:
// " followed by the message.
std::string invalid_args(std::string_view command, std::string_view name, std::string_view message) {
    return "invalid args `" + camel_case(name) + "` for command `" + std::string(command) +
           "`: " + std::string(message);
}

}  // namespace detail

// ---- Scalar readers ----------------------------------------------------------------

namespace {

// Signed nodes hold only negative numbers, because the parser and from_nlohmann_at both put
// non-negative integers in Unsigned. So an unsigned target rejects every Signed node and a signed
// target checks only its minimum. Example: 3000000000 read as i32 gives "invalid value: integer
// `3000000000`, expected i32", and 1.5 is a type error.
template <class I>
bool read_integer(detail::Cursor& c, const Node& n, I& out, std::string_view expected) {
    if (n.kind == Kind::Unsigned) {
        if (n.uint > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
            return c.fail_value(n, expected);
        out = static_cast<I>(n.uint);
        return true;
    }
    if (n.kind == Kind::Signed) {
        if constexpr (std::is_unsigned_v<I>) {
            return c.fail_value(n, expected);
        } else {
            if (n.sint < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
                return c.fail_value(n, expected);
            out = static_cast<I>(n.sint);
            return true;
        }
    }
    return c.fail_type(n, expected);
}

// Any integer is accepted and converted to double, which rounds magnitudes beyond 2^53; floats
// pass through as parsed.
bool read_number(detail::Cursor& c, const Node& n, double& out, std::string_view expected) {
    switch (n.kind) {
        case Kind::Unsigned: out = static_cast<double>(n.uint); return true;
        case Kind::Signed: out = static_cast<double>(n.sint); return true;
        case Kind::Float: out = n.real; return true;
        default: return c.fail_type(n, expected);
    }
}

// Checked conversion for a value that may still hold the text's errors.
bool to_nlohmann_checked(detail::Cursor& c, const Node& n, nlohmann::json& out) {
    // Converts a node to nlohmann::json and stops at the first Broken, OutOfRange or cut node in
    // text order, since children are converted before a container's own cut is checked. A repeated
    // key is assigned again, so the last one wins, as in Node::find.
    switch (n.kind) {
        case Kind::Broken: return c.fail_syntax();
        case Kind::OutOfRange: return c.fail("number out of range", n.end);
        case Kind::Array:
            out = nlohmann::json::array();
            for (const Node& e : n.items) {
                nlohmann::json v;
                if (!to_nlohmann_checked(c, e, v)) return false;
                out.push_back(std::move(v));
            }
            break;
        case Kind::Object:
            out = nlohmann::json::object();
            for (std::size_t m = 0; m < n.items.size(); ++m) {
                nlohmann::json v;
                if (!to_nlohmann_checked(c, n.items[m], v)) return false;
                out[n.keys[m]] = std::move(v);
            }
            break;
        case Kind::Null: out = nullptr; break;
        case Kind::Bool: out = n.boolean; break;
        case Kind::Unsigned: out = n.uint; break;
        case Kind::Signed: out = n.sint; break;
        case Kind::Float: out = n.real; break;
        case Kind::String: out = n.str; break;
    }
    if (n.cut) return c.fail_syntax();
    return true;
}

// Builds a tree from nlohmann::json with the parser's depth limit. Non-negative integers become
// Unsigned, so Signed stays negative-only. Null, discarded and non-finite floats are left as a
// default Node, and binary data becomes an array of byte values. begin, end and key_ends are not
// set; key_ends is read only in the text form.
Result<Node> from_nlohmann_at(const nlohmann::json& v, std::size_t depth) {
    Node n;
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: break;
        case nlohmann::json::value_t::boolean:
            n.kind = Kind::Bool;
            n.boolean = v.get<bool>();
            break;
        case nlohmann::json::value_t::number_unsigned:
            n.kind = Kind::Unsigned;
            n.uint = v.get<std::uint64_t>();
            break;
        case nlohmann::json::value_t::number_integer: {
            const auto i = v.get<std::int64_t>();
            if (i >= 0) {
                n.kind = Kind::Unsigned;
                n.uint = static_cast<std::uint64_t>(i);
            } else {
                n.kind = Kind::Signed;
                n.sint = i;
            }
            break;
        }
        case nlohmann::json::value_t::number_float: {
            const double d = v.get<double>();
            if (std::isfinite(d)) {
                n.kind = Kind::Float;
                n.real = d;
            }
            break;
        }
        case nlohmann::json::value_t::string:
            n.kind = Kind::String;
            n.str = v.get_ref<const std::string&>();
            break;
        case nlohmann::json::value_t::binary:
            n.kind = Kind::Array;
            for (std::uint8_t b : v.get_binary()) {
                Node e;
                e.kind = Kind::Unsigned;
                e.uint = b;
                n.items.push_back(std::move(e));
            }
            break;
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object:
            // Uses the parser's bound, so trees from either source share the same maximum depth.
            if (depth + 1 >= kMaxDepth) return kelno::fail(std::string("recursion limit exceeded"));
            n.kind = v.is_array() ? Kind::Array : Kind::Object;
            for (auto it = v.begin(); it != v.end(); ++it) {
                KELNO_ASSIGN_OR_RETURN(Node item, from_nlohmann_at(*it, depth + 1));
                if (v.is_object()) n.keys.push_back(it.key());
                n.items.push_back(std::move(item));
            }
            break;
    }
    return n;
}

}  // namespace

bool Text::read(detail::Cursor& c, const Node& n, std::string& out) const {
    if (n.kind != Kind::String) return c.fail_type(n, "a string");
    out = n.str;
    return true;
}

bool Boolean::read(detail::Cursor& c, const Node& n, bool& out) const {
    if (n.kind != Kind::Bool) return c.fail_type(n, "a boolean");
    out = n.boolean;
    return true;
}

bool U32::read(detail::Cursor& c, const Node& n, std::uint32_t& out) const {
    return read_integer(c, n, out, "u32");
}
bool U64::read(detail::Cursor& c, const Node& n, std::uint64_t& out) const {
    return read_integer(c, n, out, "u64");
}
bool Usize::read(detail::Cursor& c, const Node& n, std::size_t& out) const {
    return read_integer(c, n, out, "usize");
}
bool I32::read(detail::Cursor& c, const Node& n, std::int32_t& out) const {
    return read_integer(c, n, out, "i32");
}
bool I64::read(detail::Cursor& c, const Node& n, std::int64_t& out) const {
    return read_integer(c, n, out, "i64");
}

bool F64::read(detail::Cursor& c, const Node& n, double& out) const { return read_number(c, n, out, "f64"); }

// Converting an out-of-range double to float is undefined behavior in C++, so overflow is decided
// before the cast. 0x1.ffffffp127 lies halfway between the largest float, 0x1.fffffep127, and
// 2^128, and values from that point up round to infinity under round-to-nearest, so the cast only
// sees values that round to a finite float.
bool F32::read(detail::Cursor& c, const Node& n, float& out) const {
    double d = 0;
    if (!read_number(c, n, d, "f32")) return false;
    // Values past the largest float (after rounding) become infinite.
    constexpr double overflow = 0x1.ffffffp127;
    constexpr float inf = std::numeric_limits<float>::infinity();
    out = std::fabs(d) >= overflow ? (d > 0 ? inf : -inf) : static_cast<float>(d);
    return true;
}

// The value is kept as nlohmann::json, but any syntax or range error inside it is still reported.
bool Raw::read(detail::Cursor& c, const Node& n, nlohmann::json& out) const {
    return to_nlohmann_checked(c, n, out);
}

// ---- Trees ---------------------------------------------------------------------

const Node* Node::find(std::string_view key) const {
    // Searches from the back so the last of repeated keys wins: in {"a":1,"a":2}, find("a") gives
    // the node for 2. Returns nullptr when the key is absent.
    for (std::size_t m = keys.size(); m-- > 0;)
        if (keys[m] == key) return &items[m];
    return nullptr;
}

// value_form is true, so an overflowing number is itself a syntax error. Any parse error or
// trailing characters fail the whole call with a position, and no partial tree is returned.
Result<Node> parse(std::string_view text) {
    Parser parser(text, true);
    Node root = parser.parse_root();
    if (parser.failed()) return kelno::fail(parser.message() + position_suffix(text, parser.at()));
    if (auto at = parser.trailing_at())
        return kelno::fail("trailing characters" + position_suffix(text, *at));
    return root;
}

nlohmann::json to_nlohmann(const Node& value) {
    // The Cursor is outside the text form, and the conversion's result and message are discarded.
    detail::Cursor c;
    nlohmann::json out;
    to_nlohmann_checked(c, value, out);  // a complete tree has nothing to report
    return out;
}

Result<Node> from_nlohmann(const nlohmann::json& value) { return from_nlohmann_at(value, 0); }

// Drops every underscore and upper-cases the next byte if it is an ASCII lowercase letter;
// underscores before any output byte cause no upper-casing. Examples: "file_path" gives
// "filePath", "_id" gives "id", "a__b" gives "aB" and "v_2" gives "v2".
std::string camel_case(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    bool upper = false;
    for (char ch : name) {
        if (ch == '_') {
            upper = !out.empty();
            continue;
        }
        if (upper && ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
        out += ch;
        upper = false;
    }
    return out;
}

}  // namespace kelno::json
