#pragma once
// Typed JSON reading and writing.
//
// A record is described once, as a table of fields (key, member, reader, what
// an absent key gives, what a short array gives), and that one table reads it
// from both input forms:
//
//   * text form (`read_text`): JSON text such as a stored record or a backup
//     file. Members are read in text order, a repeated key is an error, an
//     array longer than the record is "trailing characters", and every error
//     ends with " at line L column C" (line from 1, column in bytes).
//   * value form (`read_value`): a JSON value such as a command argument.
//     Members are read in ascending byte order of their keys, an array longer
//     than the record is "invalid length N, expected fewer elements in array",
//     and errors carry no position.
//
//   struct Ocr { std::string engine; std::uint32_t max_pages = 0; };
//   static const auto ocr_fields = json::record<Ocr>("OcrSettings", {
//       json::field("engine", &Ocr::engine, json::or_default("auto")),
//       json::field("max_pages", &Ocr::max_pages, json::required()),
//   });
//   Result<Ocr> a = json::read_text(text, ocr_fields);
//   Result<Ocr> b = json::read_value(value, ocr_fields);
//
// A record table keeps the address of every nested record table it names
// (`field(key, &T::m, other_fields, ...)`, `list(other_fields)`), so tables
// can refer to tables of other files; they must outlive the readings.
//
// The error texts are fixed (other layers and the page show them as they
// come): "invalid type: <found>, expected <expected>", "invalid value: ...",
// "invalid length N, expected ...", "missing field `k`", "duplicate field
// `k`", "trailing characters", "recursion limit exceeded" and the syntax
// errors of the parser.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/result.hpp"

namespace kelno::json {

// ---- Parsed tree -------------------------------------------------------------

enum class Kind : std::uint8_t {
    Null,
    Bool,
    Unsigned,  // a whole number from 0 to 2^64 - 1
    Signed,    // a negative whole number down to -2^63
    Float,     // anything else that is a number (fraction, exponent, "-0", too large a whole number)
    String,
    Array,
    Object,
    OutOfRange,  // text form only: a number beyond the range of a double
    Broken,      // text form only: the place where the text's syntax error stopped the parse
};

// One JSON value as parsed by this layer. Objects keep their members in text
// order and keep repeated keys. The text-form reader also sees partial trees
// (`cut`, Broken, OutOfRange, offsets); `parse` and `from_nlohmann` only ever
// produce complete ones.
struct Node {
    Kind kind = Kind::Null;
    bool cut = false;                   // a container that the syntax error cut short after its last item
    bool boolean = false;               // Bool
    std::uint64_t uint = 0;             // Unsigned
    std::int64_t sint = 0;              // Signed
    double real = 0;                    // Float
    std::string str;                    // String
    std::vector<Node> items;            // Array elements; Object member values
    std::vector<std::string> keys;      // Object member keys, parallel to `items`
    std::vector<std::size_t> key_ends;  // text form: offset just past each key's closing quote
    std::size_t begin = 0;              // text form: offset of the first byte of the value
    std::size_t end = 0;                // text form: offset just past the value

    // The value of the last member named `key` of an object, or null.
    const Node* find(std::string_view key) const;
};

// " at line L column C" of the byte offset `at` of `text` (line from 1,
// column in bytes from the line's start), as this layer places its faults;
// for readers that find a fault of their own after a reading succeeded.
std::string position_suffix(std::string_view text, std::size_t at);

// Parses complete JSON text (whitespace around it allowed) into a value-form
// tree; the command bridge parses each call's payload with it. Any syntax
// error, a number beyond the range of a double, nesting 128 deep or trailing
// characters fail with the message and " at line L column C".
Result<Node> parse(std::string_view text);

// A complete tree as nlohmann::json (a repeated key: the last one wins).
nlohmann::json to_nlohmann(const Node& value);

// A nlohmann::json value as a value-form tree (objects in key order,
// non-finite floats as null). Fails only for nesting 128 deep.
Result<Node> from_nlohmann(const nlohmann::json& value);

// ---- Reading machinery -------------------------------------------------------

namespace detail {

class Cursor;  // the state of one reading (form, text, first error)

struct FieldBase {
    virtual ~FieldBase() = default;
    virtual bool read(Cursor& cursor, const Node& value, void* record) const = 0;
    virtual void fill(void* record) const = 0;  // the default, or none
};

struct FieldSlot {
    std::string key;
    bool absent_fills = false;  // a missing key takes fill() instead of "missing field"
    bool short_fills = false;   // a short array takes fill() instead of "invalid length"
    std::shared_ptr<const FieldBase> impl;
};

struct RecordInfo {
    std::string name;
    std::vector<FieldSlot> fields;
};

bool read_record(Cursor& cursor, const Node& value, const RecordInfo& record, void* out);

using ElementFn = bool (*)(Cursor& cursor, const Node& element, void* context);
bool read_list(Cursor& cursor, const Node& value, void* context, ElementFn each);

using MemberFn = bool (*)(Cursor& cursor, const std::string& key, const Node& value, void* context);
bool read_map(Cursor& cursor, const Node& value, void* context, MemberFn each);

struct ReadFn {
    const void* self;
    bool (*call)(const void* self, Cursor& cursor, const Node& value);

    template <class F>
    static ReadFn of(const F& f) {
        return {&f,
                [](const void* s, Cursor& c, const Node& n) { return (*static_cast<const F*>(s))(c, n); }};
    }
};

Status run_text(std::string_view text, ReadFn read);
Status run_value(const Node& value, ReadFn read);
Status run_nlohmann(const nlohmann::json& value, ReadFn read);

// Command arguments: the value under camel_case(name), null when the argument
// is optional and absent; an error when a required one is absent.
Result<const Node*> find_arg(const Node& payload, std::string_view command, std::string_view name,
                             bool optional);
std::string invalid_args(std::string_view command, std::string_view name, std::string_view message);

}  // namespace detail

// A reader of one JSON value into a C++ value: `type` is what it produces.
template <class C>
concept Codec = requires(const C& c, detail::Cursor& cursor, const Node& n, typename C::type& out) {
    { c.read(cursor, n, out) } -> std::same_as<bool>;
};

// Scalar readers; the comment gives the expectation named in their errors.
struct Text {  // "a string"
    using type = std::string;
    bool read(detail::Cursor& c, const Node& n, std::string& out) const;
};
struct Boolean {  // "a boolean"
    using type = bool;
    bool read(detail::Cursor& c, const Node& n, bool& out) const;
};
struct U32 {  // "u32": whole numbers 0 ..= 4294967295 written without fraction or exponent
    using type = std::uint32_t;
    bool read(detail::Cursor& c, const Node& n, std::uint32_t& out) const;
};
struct U64 {  // "u64"
    using type = std::uint64_t;
    bool read(detail::Cursor& c, const Node& n, std::uint64_t& out) const;
};
struct Usize {  // "usize": as u64
    using type = std::size_t;
    bool read(detail::Cursor& c, const Node& n, std::size_t& out) const;
};
struct I32 {  // "i32"
    using type = std::int32_t;
    bool read(detail::Cursor& c, const Node& n, std::int32_t& out) const;
};
struct I64 {  // "i64"
    using type = std::int64_t;
    bool read(detail::Cursor& c, const Node& n, std::int64_t& out) const;
};
struct F32 {  // "f32": any number, rounded to single precision
    using type = float;
    bool read(detail::Cursor& c, const Node& n, float& out) const;
};
struct F64 {  // "f64": any number
    using type = double;
    bool read(detail::Cursor& c, const Node& n, double& out) const;
};
struct Raw {  // any JSON value, as is
    using type = nlohmann::json;
    bool read(detail::Cursor& c, const Node& n, nlohmann::json& out) const;
};

inline constexpr Text text{};
inline constexpr Boolean boolean{};
inline constexpr U32 u32{};
inline constexpr U64 u64{};
inline constexpr Usize usize{};  // size_t is u64 here: name it where the field is a "usize"
inline constexpr I32 i32{};
inline constexpr I64 i64{};
inline constexpr F32 f32{};
inline constexpr F64 f64{};
inline constexpr Raw raw{};

// null gives none; anything else is read by the inner reader (whose
// expectation the errors name: an optional string expects "a string").
template <Codec C>
struct Optional {
    using type = std::optional<typename C::type>;
    C inner;

    bool read(detail::Cursor& c, const Node& n, type& out) const {
        if (n.kind == Kind::Null) {
            out.reset();
            return true;
        }
        typename C::type v{};
        if (!inner.read(c, n, v)) return false;
        out = std::move(v);
        return true;
    }
};

// An array ("a sequence"), elements read in order.
template <Codec C>
struct List {
    using type = std::vector<typename C::type>;
    C element;

    bool read(detail::Cursor& c, const Node& n, type& out) const {
        struct Ctx {
            const C* codec;
            type items;
        } ctx{&element, {}};
        auto each = [](detail::Cursor& cur, const Node& e, void* p) {
            auto* x = static_cast<Ctx*>(p);
            typename C::type v{};
            if (!x->codec->read(cur, e, v)) return false;
            x->items.push_back(std::move(v));
            return true;
        };
        if (!detail::read_list(c, n, &ctx, each)) return false;
        out = std::move(ctx.items);
        return true;
    }
};

// An object of any keys ("a map"), each member's value read by `value` in
// text order. Unlike a record, a key given twice is no error: the later
// value replaces the earlier one.
template <Codec C>
struct Map {
    using type = std::unordered_map<std::string, typename C::type>;
    C value;

    bool read(detail::Cursor& c, const Node& n, type& out) const {
        struct Ctx {
            const C* codec;
            type members;
        } ctx{&value, {}};
        auto each = [](detail::Cursor& cur, const std::string& key, const Node& v, void* p) {
            auto* x = static_cast<Ctx*>(p);
            typename C::type item{};
            if (!x->codec->read(cur, v, item)) return false;
            x->members.insert_or_assign(key, std::move(item));
            return true;
        };
        if (!detail::read_map(c, n, &ctx, each)) return false;
        out = std::move(ctx.members);
        return true;
    }
};

template <class T>
class Record;

// A nested record ("struct Name"), read by its table.
template <class T>
struct Nested {
    using type = T;
    const Record<T>* record;

    bool read(detail::Cursor& c, const Node& n, T& out) const {
        return detail::read_record(c, n, record->info(), &out);
    }
};

template <Codec C>
Optional<C> optional(C inner) {
    return {std::move(inner)};
}
template <class T>
Optional<Nested<T>> optional(const Record<T>& r) {
    return {{&r}};
}
template <Codec C>
List<C> list(C element) {
    return {std::move(element)};
}
template <class T>
List<Nested<T>> list(const Record<T>& r) {
    return {{&r}};
}
template <class T>
Nested<T> nested(const Record<T>& r) {
    return {&r};
}
template <Codec C>
Map<C> map(C value) {
    return {std::move(value)};
}
template <class T>
Map<Nested<T>> map(const Record<T>& r) {
    return {{&r}};
}

// The reader a member type gets when a field names none.
template <class M>
struct DefaultCodec {};
template <>
struct DefaultCodec<std::string> {
    using type = Text;
};
template <>
struct DefaultCodec<bool> {
    using type = Boolean;
};
template <>
struct DefaultCodec<std::uint32_t> {
    using type = U32;
};
template <>
struct DefaultCodec<std::uint64_t> {
    using type = U64;
};
template <>
struct DefaultCodec<std::int32_t> {
    using type = I32;
};
template <>
struct DefaultCodec<std::int64_t> {
    using type = I64;
};
template <>
struct DefaultCodec<float> {
    using type = F32;
};
template <>
struct DefaultCodec<double> {
    using type = F64;
};
template <>
struct DefaultCodec<nlohmann::json> {
    using type = Raw;
};
template <class M>
struct DefaultCodec<std::optional<M>> {
    using type = Optional<typename DefaultCodec<M>::type>;
};
template <class M>
struct DefaultCodec<std::vector<M>> {
    using type = List<typename DefaultCodec<M>::type>;
};
template <class M>
using default_codec_t = typename DefaultCodec<M>::type;

// ---- Record tables -----------------------------------------------------------

// What a field takes when its key is missing from an object / when an array
// ends before it:
struct Required {};  // "missing field `k`" / "invalid length i, ..."
template <class V>
struct Default {  // the value / the value
    V value;
};
struct NoneIfAbsent {};  // none / "invalid length i, ..." (an optional member without default)

inline constexpr Required required() { return {}; }
template <class V>
Default<std::decay_t<V>> or_default(V&& value) {
    return {std::forward<V>(value)};
}
inline constexpr NoneIfAbsent none_if_absent() { return {}; }

template <class T>
struct Field {
    detail::FieldSlot slot;
};

namespace detail {

template <class M>
inline constexpr bool is_optional_v = false;
template <class M>
inline constexpr bool is_optional_v<std::optional<M>> = true;

template <class P>
inline constexpr bool is_default_v = false;
template <class V>
inline constexpr bool is_default_v<Default<V>> = true;

template <class C>
inline constexpr bool is_optional_codec_v = false;
template <class C>
inline constexpr bool is_optional_codec_v<Optional<C>> = true;

template <class T, class M, class C>
class FieldImpl final : public FieldBase {
public:
    FieldImpl(M T::*member, C codec, std::optional<M> fallback)
        : member_(member), codec_(std::move(codec)), fallback_(std::move(fallback)) {}

    bool read(Cursor& cursor, const Node& value, void* record) const override {
        return codec_.read(cursor, value, static_cast<T*>(record)->*member_);
    }
    void fill(void* record) const override {
        static_cast<T*>(record)->*member_ = fallback_ ? *fallback_ : M{};
    }

private:
    M T::*member_;
    C codec_;
    std::optional<M> fallback_;
};

}  // namespace detail

template <class T, class M, Codec C, class P>
Field<T> field(std::string key, M T::*member, C codec, P policy) {
    static_assert(std::is_same_v<typename C::type, M>, "the reader does not produce the member's type");
    detail::FieldSlot slot{std::move(key), false, false, nullptr};
    std::optional<M> fallback;
    if constexpr (std::is_same_v<P, NoneIfAbsent>) {
        static_assert(detail::is_optional_v<M>, "none_if_absent() needs an optional member");
        slot.absent_fills = true;
    } else if constexpr (detail::is_default_v<P>) {
        fallback.emplace(std::move(policy.value));
        slot.absent_fills = slot.short_fills = true;
    } else {
        static_assert(std::is_same_v<P, Required>, "policy: required(), or_default(v) or none_if_absent()");
    }
    slot.impl =
        std::make_shared<const detail::FieldImpl<T, M, C>>(member, std::move(codec), std::move(fallback));
    return {std::move(slot)};
}

template <class T, class M, class P>
Field<T> field(std::string key, M T::*member, P policy) {
    return field(std::move(key), member, default_codec_t<M>{}, std::move(policy));
}

template <class T, class M, class P>
Field<T> field(std::string key, M T::*member, const Record<M>& record, P policy) {
    return field(std::move(key), member, Nested<M>{&record}, std::move(policy));
}

// A record type's table: its name (for "struct Name") and fields in
// declaration order (the array form's order).
template <class T>
class Record {
    static_assert(std::is_default_constructible_v<T>);

public:
    Record(std::string name, std::initializer_list<Field<T>> fields) {
        info_.name = std::move(name);
        info_.fields.reserve(fields.size());
        for (const auto& f : fields) info_.fields.push_back(f.slot);
    }

    const detail::RecordInfo& info() const { return info_; }

private:
    detail::RecordInfo info_;
};

template <class T>
Record<T> record(std::string name, std::initializer_list<Field<T>> fields) {
    return Record<T>(std::move(name), fields);
}

// ---- Reading -----------------------------------------------------------------

// Text form: the whole text is one value (whitespace around it allowed).
template <Codec C>
Result<typename C::type> read_text(std::string_view text, const C& codec) {
    typename C::type out{};
    auto fn = [&](detail::Cursor& c, const Node& n) { return codec.read(c, n, out); };
    if (auto st = detail::run_text(text, detail::ReadFn::of(fn)); !st)
        return kelno::fail(std::move(st.error()));
    return out;
}
template <class T>
Result<T> read_text(std::string_view text, const Record<T>& record) {
    return read_text(text, nested(record));
}

// Value form, from a parsed tree or from nlohmann::json.
template <Codec C>
Result<typename C::type> read_value(const Node& value, const C& codec) {
    typename C::type out{};
    auto fn = [&](detail::Cursor& c, const Node& n) { return codec.read(c, n, out); };
    if (auto st = detail::run_value(value, detail::ReadFn::of(fn)); !st)
        return kelno::fail(std::move(st.error()));
    return out;
}
template <Codec C>
Result<typename C::type> read_value(const nlohmann::json& value, const C& codec) {
    typename C::type out{};
    auto fn = [&](detail::Cursor& c, const Node& n) { return codec.read(c, n, out); };
    if (auto st = detail::run_nlohmann(value, detail::ReadFn::of(fn)); !st)
        return kelno::fail(std::move(st.error()));
    return out;
}
template <class T>
Result<T> read_value(const Node& value, const Record<T>& record) {
    return read_value(value, nested(record));
}
template <class T>
Result<T> read_value(const nlohmann::json& value, const Record<T>& record) {
    return read_value(value, nested(record));
}

// ---- Command arguments -------------------------------------------------------

// The payload key of a handler parameter: "max_tokens" -> "maxTokens".
std::string camel_case(std::string_view name);

// One argument of a command from the call's payload (the tree `parse` made of
// the payload text), looked up under camel_case(name) and read in the value
// form. Errors:
//   absent:      "command cmd missing required key key"
//   wrong shape: "invalid args `key` for command `cmd`: <reader message>"
// With an Optional reader (or an optional T) a missing key, a null value or a
// payload that is not an object gives none.
template <Codec C>
Result<typename C::type> arg(const Node& payload, std::string_view command, std::string_view name,
                             const C& codec) {
    auto found = detail::find_arg(payload, command, name, detail::is_optional_codec_v<C>);
    if (!found) return kelno::fail(std::move(found.error()));
    if (*found == nullptr) return typename C::type{};
    auto r = read_value(**found, codec);
    if (!r) return kelno::fail(detail::invalid_args(command, name, r.error()));
    return r;
}
template <class T>
Result<T> arg(const Node& payload, std::string_view command, std::string_view name, const Record<T>& record) {
    return arg(payload, command, name, nested(record));
}
template <class T>
Result<T> arg(const Node& payload, std::string_view command, std::string_view name) {
    return arg(payload, command, name, default_codec_t<T>{});
}

// ---- Writing -----------------------------------------------------------------

// A streaming writer. Keys are written in the order the caller gives them.
// Strings get the standard escapes (other control characters as \u00XX),
// UTF-8 is kept and invalid bytes become U+FFFD; floats are written in the
// shortest form that reads back to the same value of their width (1.0, 0.1,
// 1e20, 1.5e-7), non-finite ones as null. Pretty style: one member or element
// per line, two spaces of indentation per level, `"key": value`, empty
// containers as {} and [].
class Writer {
public:
    enum class Style : std::uint8_t { Compact, Pretty };

    explicit Writer(Style style = Style::Compact) : style_(style) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);

    Writer& null();
    Writer& value(bool v);
    Writer& value(std::string_view v);
    Writer& value(const std::string& v) { return value(std::string_view(v)); }
    Writer& value(const char* v) { return value(std::string_view(v)); }
    Writer& value(float v);
    Writer& value(double v);
    // An array of texts.
    Writer& value(std::span<const std::string> items);
    Writer& value(const std::vector<std::string>& items) {
        return value(std::span<const std::string>(items));
    }
    template <std::integral I>
    requires(!std::is_same_v<I, bool> && !std::is_same_v<I, char>) Writer& value(I v) {
        if constexpr (std::is_signed_v<I>)
            return signed_value(v);
        else
            return unsigned_value(v);
    }
    template <class T>
    Writer& value(const std::optional<T>& v) {
        return v ? value(*v) : null();
    }
    // A nlohmann value through the same rules (objects in their key order).
    Writer& raw(const nlohmann::json& v);

    template <class V>
    Writer& member(std::string_view name, const V& v) {
        key(name);
        return value(v);
    }

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void begin_value();
    void open(char bracket);
    void close(char bracket);
    Writer& signed_value(std::int64_t v);
    Writer& unsigned_value(std::uint64_t v);

    std::string out_;
    std::vector<std::uint32_t> counts_;  // entries written so far in each open container
    Style style_;
    bool after_key_ = false;
};

}  // namespace kelno::json
