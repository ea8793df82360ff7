#include "chat/attachment_payload.hpp"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/command_args.hpp"
#include "foundation/json.hpp"
#include "foundation/utf8.hpp"

namespace kelno::chat {
namespace {

constexpr std::string_view kCommand = "attachment_add";

// As the bridge's parser: a container at this nesting level fails.
constexpr std::size_t kMaxDepth = 128;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A number too large for a double is a syntax error of the bridge's parser.
bool beyond_double(std::string_view token) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    const std::string text(token);
    return std::isinf(strtod_l(text.c_str(), nullptr, c_locale));
}

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// One pass over the payload text: checks that it is JSON as the bridge's
// parser accepts it (the same grammar and limits, no tree), keeps where the
// top-level members name and mime lie, and reads the last top-level `data`
// array element by element into `bytes`.
//
// On broken text it does not word the error itself: it keeps, for every
// container it entered, the range from its first item to its last complete
// one. Blanked out, those ranges leave a text that the bridge's parser fails
// on with the same message at the same line and column, while building a
// tree of a few values only.
class Scanner {
public:
    Scanner(std::string_view text, std::string& bytes) : s_(text), bytes_(bytes) {}

    // False on a syntax error.
    bool run() {
        const bool ok = value(0, true);
        if (!ok) return false;
        skip_ws();
        return i_ == s_.size();
    }

    bool root_is_object = false;
    std::optional<Span> name;
    std::optional<Span> mime;
    std::optional<Span> data;  // the last `data` member's value
    bool data_is_array = false;
    bool over_limit = false;
    // The first element of the data array that is not a byte: where it lies,
    // and its value when it is a plain integer above 255.
    std::optional<Span> bad_element;
    std::optional<std::uint64_t> bad_integer;
    std::vector<Span> skippable;

private:
    void skip_ws() {
        while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
    }

    bool value(std::size_t depth, bool root = false) {
        skip_ws();
        if (i_ == s_.size()) return false;
        switch (s_[i_]) {
            case 'n': ++i_; return ident("ull");
            case 't': ++i_; return ident("rue");
            case 'f': ++i_; return ident("alse");
            case '"': ++i_; return string();
            case '[': return array(depth, false);
            case '{':
                if (root) root_is_object = true;
                return object(depth, root);
            default:
                if (s_[i_] == '-' || is_digit(s_[i_])) return number();
                return false;
        }
    }

    bool ident(std::string_view rest) {
        for (char want : rest) {
            if (i_ == s_.size() || s_[i_] != want) return false;
            ++i_;
        }
        return true;
    }

    bool number() {
        const std::size_t start = i_;
        if (s_[i_] == '-') ++i_;
        if (i_ == s_.size()) return false;
        bool wide = false;  // more digits than a u64 holds
        const char first = s_[i_++];
        if (first == '0') {
            if (i_ < s_.size() && is_digit(s_[i_])) return false;
        } else if (first >= '1' && first <= '9') {
            std::uint64_t significand = std::uint64_t(first - '0');
            while (i_ < s_.size() && is_digit(s_[i_])) {
                const std::uint64_t digit = std::uint64_t(s_[i_] - '0');
                if (!wide && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                    wide = true;
                if (!wide) significand = significand * 10 + digit;
                ++i_;
            }
        } else {
            return false;
        }
        bool fractional = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            fractional = true;
            ++i_;
            const std::size_t digits = i_;
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
            if (i_ == digits) return false;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            fractional = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ == s_.size() || !is_digit(s_[i_])) return false;
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        return !(fractional || wide) || !beyond_double(s_.substr(start, i_ - start));
    }

    bool hex4(std::uint32_t& out) {
        if (s_.size() - i_ < 4) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = hex_digit(s_[i_ + std::size_t(k)]);
            if (v < 0) return false;
            out = out * 16 + std::uint32_t(v);
        }
        i_ += 4;
        return true;
    }

    // After the opening quote; leaves i_ past the closing one.
    bool string() {
        for (;;) {
            std::size_t run = i_;
            while (run < s_.size()) {
                const unsigned char c = static_cast<unsigned char>(s_[run]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++run;
            }
            i_ = run;
            if (i_ == s_.size()) return false;
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                bool valid = false;
                const std::size_t len = utf8::sequence_length(s_, i_, valid);
                if (!valid) return false;
                i_ += len;
                continue;
            }
            ++i_;  // the backslash
            if (i_ == s_.size()) return false;
            switch (s_[i_++]) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't': continue;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
                        i_ += 2;
                        std::uint32_t low = 0;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    }
                    continue;
                }
                default: return false;
            }
        }
    }

    // The items of a container from its first to its last complete one
    // (exclusive), skippable on a broken text.
    struct Items {
        std::size_t first = 0;
        std::size_t last = 0;
        bool any = false;
        void add(std::size_t begin) {
            if (!any) first = begin;
            last = begin;
            any = true;
        }
    };
    // Once an item is complete, the ranges kept inside the items before it
    // (from `base` to `mark`) lie within the container's own range: dropped,
    // so that the list stays as short as the nesting is deep.
    void forget_covered(std::size_t base, std::size_t mark) {
        if (mark > base)
            skippable.erase(skippable.begin() + std::ptrdiff_t(base),
                            skippable.begin() + std::ptrdiff_t(mark));
    }

    void keep(const Items& items) {
        if (items.any && items.last > items.first) skippable.push_back({items.first, items.last});
    }

    // At '['; `bytes` when it is the top-level data array.
    bool array(std::size_t depth, bool bytes) {
        if (depth + 1 >= kMaxDepth) return false;
        ++i_;
        Items items;
        const bool ok = array_items(depth + 1, bytes, items);
        keep(items);
        return ok;
    }

    bool array_items(std::size_t depth, bool bytes, Items& items) {
        const std::size_t base = skippable.size();
        for (bool first = true;; first = false) {
            skip_ws();
            if (i_ == s_.size()) return false;
            if (s_[i_] == ']') {
                ++i_;
                return true;
            }
            if (!first) {
                if (s_[i_] != ',') return false;
                ++i_;
                skip_ws();
                if (i_ == s_.size() || s_[i_] == ']') return false;
            }
            const std::size_t begin = i_;
            const std::size_t mark = skippable.size();
            if (!(bytes ? byte_element(depth) : value(depth))) return false;
            items.add(begin);
            forget_covered(base, mark);
            if (bytes) byte_run(items);
        }
    }

    void store(std::uint32_t v) {
        if (count_ < room_)
            out_[count_++] = char(v);
        else
            over_limit = true;
    }

    // The common case, read quickly: after an element, more elements each
    // written as a comma and a byte's one to three digits (no leading zero,
    // no white space), up to one that is not; that one and the rest go the
    // general way.
    void byte_run(Items& items) {
        const char* s = s_.data();
        const std::size_t n = s_.size();
        while (n - i_ >= 5 && s[i_] == ',') {
            const std::size_t b = i_ + 1;
            std::uint32_t v = std::uint32_t(s[b] - '0');
            if (v > 9) return;
            std::size_t e = b + 1;
            if (v != 0) {
                for (std::uint32_t d; e < b + 3 && (d = std::uint32_t(s[e] - '0')) <= 9; ++e) v = v * 10 + d;
            }
            if ((s[e] != ',' && s[e] != ']') || v > 255) return;
            store(v);
            items.add(b);
            i_ = e;
        }
    }

    // One element of the data array: a plain integer of up to three digits
    // is read here; anything else goes through value() and, unless it is
    // broken, is the first element that is not a byte.
    bool byte_element(std::size_t depth) {
        const std::size_t begin = i_;
        std::uint32_t v = 0;
        std::size_t digits = 0;
        while (i_ < s_.size() && is_digit(s_[i_]) && digits < 4) {
            v = v * 10 + std::uint32_t(s_[i_] - '0');
            ++digits;
            ++i_;
        }
        const bool plain =
            digits >= 1 && digits <= 3 && !(digits > 1 && s_[begin] == '0') &&
            (i_ == s_.size() || (!is_digit(s_[i_]) && s_[i_] != '.' && s_[i_] != 'e' && s_[i_] != 'E'));
        if (!plain) {
            i_ = begin;
            if (!value(depth)) return false;
            if (!bad_element) bad_element = Span{begin, i_};
            return true;
        }
        if (v > 255) {
            if (!bad_element) {
                bad_element = Span{begin, i_};
                bad_integer = v;
            }
        } else {
            store(v);
        }
        return true;
    }

    // At '{'; `top` for the argument object itself.
    bool object(std::size_t depth, bool top) {
        if (depth + 1 >= kMaxDepth) return false;
        ++i_;
        Items items;
        const bool ok = object_members(depth + 1, top, items);
        keep(items);
        return ok;
    }

    bool object_members(std::size_t depth, bool top, Items& items) {
        const std::size_t base = skippable.size();
        std::string key;
        for (bool first = true;; first = false) {
            skip_ws();
            if (i_ == s_.size()) return false;
            if (s_[i_] == '}') {
                ++i_;
                return true;
            }
            if (!first) {
                if (s_[i_] != ',') return false;
                ++i_;
                skip_ws();
                if (i_ == s_.size() || s_[i_] == '}') return false;
            }
            if (s_[i_] != '"') return false;
            const std::size_t begin = i_;
            ++i_;
            if (!string()) return false;
            if (top) key = key_at(begin);
            skip_ws();
            if (i_ == s_.size() || s_[i_] != ':') return false;
            ++i_;
            const std::size_t mark = skippable.size();
            if (!(top ? argument(depth, key) : value(depth))) return false;
            items.add(begin);
            forget_covered(base, mark);
        }
    }

    // The key whose quoted text starts at `begin` and ends at i_.
    std::string key_at(std::size_t begin) const {
        const std::string_view raw = s_.substr(begin + 1, i_ - begin - 2);
        if (raw.find('\\') == std::string_view::npos) return std::string(raw);
        auto decoded = json::parse(s_.substr(begin, i_ - begin));
        return decoded ? std::move(decoded->str) : std::string();
    }

    // The value of a top-level member; a later member of the same name
    // replaces an earlier one, as in the bridge.
    bool argument(std::size_t depth, const std::string& key) {
        skip_ws();
        const std::size_t begin = i_;
        if (key == "data") {
            bytes_.clear();
            over_limit = false;
            bad_element.reset();
            bad_integer.reset();
            data_is_array = i_ < s_.size() && s_[i_] == '[';
            if (data_is_array && depth + 1 < kMaxDepth) {
                // Written in place, without a check of the string's size per
                // byte. Every element takes at least two characters ("0,"),
                // so the room is enough for all of them up to the limit; the
                // pages past the last byte are never touched.
                ++i_;
                bool ok = false;
                bytes_.resize_and_overwrite(std::min(kAttachmentLimit + 1, (s_.size() - i_) / 2 + 1),
                                            [&](char* out, std::size_t room) {
                                                out_ = out;
                                                room_ = room;
                                                count_ = 0;
                                                Items items;
                                                ok = array_items(depth + 1, true, items);
                                                keep(items);
                                                return count_;
                                            });
                out_ = nullptr;
                room_ = count_ = 0;
                if (!ok) return false;
            } else if (!value(depth)) {
                return false;
            }
            data = Span{begin, i_};
            return true;
        }
        if (!value(depth)) return false;
        if (key == "name") name = Span{begin, i_};
        if (key == "mime") mime = Span{begin, i_};
        return true;
    }

    std::string_view s_;
    std::string& bytes_;
    std::size_t i_ = 0;
    // Where the bytes of the data array being read go.
    char* out_ = nullptr;
    std::size_t room_ = 0;
    std::size_t count_ = 0;
};

// The bridge's message for a broken text, from a copy whose skippable
// ranges are blanked (line feeds kept, so lines and columns stay); none when
// the parser accepts the copy.
std::optional<std::string> syntax_error(std::string_view text, std::vector<Span> skippable) {
    std::string copy(text);
    std::sort(skippable.begin(), skippable.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::size_t done = 0;
    for (const Span& r : skippable) {
        for (std::size_t k = std::max(r.begin, done); k < r.end; ++k) {
            if (copy[k] != '\n') copy[k] = ' ';
        }
        done = std::max(done, r.end);
    }
    auto parsed = json::parse(copy);
    if (parsed) return std::nullopt;
    return std::move(parsed.error());
}

// A complete value of the payload as the bridge's tree holds it; a container
// only by its kind (the errors name no more of it).
json::Node node_at(std::string_view text, Span span) {
    json::Node n;
    const char c = text[span.begin];
    if (c == '[' || c == '{') {
        n.kind = c == '[' ? json::Kind::Array : json::Kind::Object;
        return n;
    }
    auto parsed = json::parse(text.substr(span.begin, span.end - span.begin));
    return parsed ? std::move(*parsed) : n;
}

std::string missing(std::string_view key) {
    return "command " + std::string(kCommand) + " missing required key " + std::string(key);
}

std::string invalid(std::string_view key, std::string_view message) {
    return json::detail::invalid_args(kCommand, key, message);
}

// The bridge's message for an element of `data` that is not a byte (0 to
// 255). The JSON layer has no reader of single bytes; its u32 reader gives
// the same texts with "u32" where a byte reader says "u8".
std::string not_a_byte(const json::Node& element) {
    auto as_u32 = json::read_value(element, json::u32);
    std::string message;
    if (as_u32) {
        message = "invalid value: integer `" + std::to_string(*as_u32) + "`, expected u8";
    } else {
        message = std::move(as_u32.error());
        constexpr std::string_view tail = "u32";
        if (message.ends_with(tail)) message.replace(message.size() - tail.size(), tail.size(), "u8");
    }
    return invalid("data", message);
}

Result<std::string> text_argument(std::string_view text, const std::optional<Span>& span,
                                  std::string_view key) {
    if (!span) return fail(missing(key));
    auto value = json::read_value(node_at(text, *span), json::text);
    if (!value) return fail(invalid(key, value.error()));
    return value;
}

}  // namespace

Result<AttachmentUpload> read_attachment_upload(const Invocation& inv) {
    if (inv.bytes_payload) return read_attachment_upload_parsed(inv);
    const std::string_view text =
        inv.payload.empty() ? std::string_view("{}") : std::string_view(inv.payload);

    AttachmentUpload up;
    Scanner scan(text, up.bytes);
    if (!scan.run()) {
        std::string().swap(up.bytes);  // not needed for the answer: freed before the copy of the text
        if (auto message = syntax_error(text, std::move(scan.skippable))) return fail(std::move(*message));
        return read_attachment_upload_parsed(inv);
    }
    if (!scan.root_is_object) return fail(missing("name"));
    KELNO_ASSIGN_OR_RETURN(up.name, text_argument(text, scan.name, "name"));
    KELNO_ASSIGN_OR_RETURN(up.mime, text_argument(text, scan.mime, "mime"));
    if (!scan.data) return fail(missing("data"));
    if (!scan.data_is_array) {
        auto as_list = json::read_value(node_at(text, *scan.data), json::list(json::u32));
        return fail(
            invalid("data", as_list ? "invalid type: sequence, expected a sequence" : as_list.error()));
    }
    if (scan.bad_element) {
        if (scan.bad_integer) {
            return fail(invalid(
                "data", "invalid value: integer `" + std::to_string(*scan.bad_integer) + "`, expected u8"));
        }
        return fail(not_a_byte(node_at(text, *scan.bad_element)));
    }
    up.over_limit = scan.over_limit || up.bytes.size() > kAttachmentLimit;
    return up;
}

Result<AttachmentUpload> read_attachment_upload_parsed(const Invocation& inv) {
    KELNO_ASSIGN_OR_RETURN(const CallArgs args, CallArgs::of(inv));
    AttachmentUpload up;
    KELNO_ASSIGN_OR_RETURN(up.name, args.get<std::string>("name"));
    KELNO_ASSIGN_OR_RETURN(up.mime, args.get<std::string>("mime"));
    KELNO_ASSIGN_OR_RETURN(const nlohmann::json data, args.get("data", json::raw));
    if (!data.is_array()) {
        auto as_list = json::read_value(data, json::list(json::u32));
        return fail(invalid("data", as_list ? std::string() : as_list.error()));
    }
    for (const nlohmann::json& element : data) {
        if (element.is_number_unsigned() && element.get<std::uint64_t>() <= 255) {
            if (up.bytes.size() <= kAttachmentLimit)
                up.bytes.push_back(char(element.get<std::uint64_t>()));
            else
                up.over_limit = true;
            continue;
        }
        auto node = json::from_nlohmann(element);
        return fail(not_a_byte(node ? *node : json::Node{}));
    }
    up.over_limit = up.over_limit || up.bytes.size() > kAttachmentLimit;
    return up;
}

}  // namespace kelno::chat
