/*
 * Checks the JSON layer of kelno::json in both directions. Records are read from text, with line
 * and column in each error, or from a parsed tree or nlohmann value, without positions. Command
 * arguments are looked up under camel-cased keys, and the Writer produces compact or pretty text.
 * The Voice and Prefs structs are described once by record and field codecs, and every reading
 * test shares those codecs. Round-trip tests write with Writer and read the text back through
 * read_text, so both sides must agree on escapes, float text and null for absent optionals.
 */
#include "foundation/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace kelno::json {
namespace {

// Small records that use every kind of field: required, defaulted, optional
// (none when absent, required in the array form), list, nested record.
struct Voice {
    bool enabled = false;
    std::string url;
    std::optional<std::string> name;
    bool operator==(const Voice&) const = default;
};

const auto voice_fields = record<Voice>("Voice", {
                                                     field("enabled", &Voice::enabled, required()),
                                                     field("url", &Voice::url, or_default("http://x")),
                                                     field("name", &Voice::name, none_if_absent()),
                                                 });

// Seven members match the seven fields of prefs_fields, which is where "struct Prefs with 7
// elements" in the array-form errors comes from.
struct Prefs {
    // Read through the u32 codec, so only whole numbers from 0 to 4294967295 are accepted.
    std::uint32_t size = 0;
    std::string lang;
    std::optional<std::string> model;
    std::vector<std::string> tags;
    Voice voice;
    std::string design;
    float speed = 0;
    bool operator==(const Prefs&) const = default;
};

const auto prefs_fields =
    record<Prefs>("Prefs", {
                               field("size", &Prefs::size, required()),
                               field("lang", &Prefs::lang, required()),
                               field("model", &Prefs::model, none_if_absent()),
                               field("tags", &Prefs::tags, required()),
                               field("voice", &Prefs::voice, voice_fields, or_default(Voice{})),
                               field("design", &Prefs::design, or_default("dark")),
                               field("speed", &Prefs::speed, or_default(1.0f)),
                           });

// Success maps to "<read>", so a single table of expected strings can hold passing rows next to
// failing ones.
std::string error_of(const Result<Prefs>& r) { return r ? "<read>" : r.error(); }

std::string read_text_error(std::string_view text) { return error_of(read_text(text, prefs_fields)); }

// Parsing first and reading second gives value-form errors, which carry no position. The "parse: "
// prefix keeps a syntax failure from matching an expected read error.
std::string read_value_error(std::string_view text) {
    auto tree = parse(text);
    if (!tree) return "parse: " + tree.error();
    return error_of(read_value(*tree, prefs_fields));
}

// One table row: input text and the exact expected error, or "<read>" for success.
struct Case {
    std::string text;
    std::string error;
};

TEST(JsonRead, TextFormErrorsWithPositions) {
    // With the record at level 1, deep126 reaches level 127 and is accepted. deep127 reaches 128
    // and fails at column 132, which is the 5 characters of {"x": plus 127 opening brackets.
    const std::string deep126 = std::string(126, '[') + std::string(126, ']');
    const std::string deep127 = std::string(127, '[') + std::string(127, ']');
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "missing field `size` at line 1 column 2"},
        {"{\n}", "missing field `size` at line 2 column 1"},
        {R"({"size":1,"size":2})", "duplicate field `size` at line 1 column 16"},
        // The repeated key is reported before the broken colon after it.
        {R"({"size":1,"size" 2})", "duplicate field `size` at line 1 column 17"},
        {R"({"size":1,"lang":"ru","tags":[]} x)", "trailing characters at line 1 column 34"},
        // u32
        {R"({"size":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 10"},
        {R"({"size":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
        {R"({"size":14.5})", "invalid type: floating point `14.5`, expected u32 at line 1 column 12"},
        {R"({"size":300.0})", "invalid type: floating point `300.0`, expected u32 at line 1 column 13"},
        {R"({"size":"14"})", "invalid type: string \"14\", expected u32 at line 1 column 12"},
        {R"({"size":null})", "invalid type: null, expected u32 at line 1 column 12"},
        // A container is judged before its opening bracket.
        {R"({"size":[1]})", "invalid type: sequence, expected u32 at line 1 column 8"},
        {R"({"size":1,"lang":null})", "invalid type: null, expected a string at line 1 column 21"},
        {"{\n  \"size\": 1,\n  \"lang\": 5\n}",
         "invalid type: integer `5`, expected a string at line 3 column 11"},
        {R"("x")", "invalid type: string \"x\", expected struct Prefs at line 1 column 3"},
        {R"({"size":1,"lang":"ru","tags":[],"voice":null})",
         "invalid type: null, expected struct Voice at line 1 column 44"},
        // Nesting: the record is level 1; level 128 fails, also in a skipped value.
        {R"({"x":)" + deep126 + R"(,"size":1,"lang":"ru","tags":[]})", "<read>"},
        {R"({"x":)" + deep127 + R"(,"size":1,"lang":"ru","tags":[]})",
         "recursion limit exceeded at line 1 column 132"},
        // Array form: element i is field i.
        {R"([1,"ru"])", "invalid length 2, expected struct Prefs with 7 elements at line 1 column 8"},
        {R"([1,"ru",null,[],[true]])",
         "invalid length 2, expected struct Voice with 3 elements at line 1 column 22"},
        {R"([1,"ru",null,[],[true,"u",null],"dark",1.5, 9])", "trailing characters at line 1 column 45"},
        {R"([1,"ru",null,[],[true,"u",null],"dark",1.5,])", "trailing comma at line 1 column 44"},
        // Members are read in text order: a type error of an earlier member, or
        // of the container holding the syntax error, comes first.
        {R"({"size":"x","lang":)", "invalid type: string \"x\", expected u32 at line 1 column 11"},
        {R"({"lang":[1,})", "invalid type: sequence, expected a string at line 1 column 8"},
        {R"({"tags":["a",5)", "invalid type: integer `5`, expected a string at line 1 column 14"},
        {R"({"tags":["a")", "EOF while parsing a list at line 1 column 12"},
        {R"({"zzz":[1,2)", "EOF while parsing a list at line 1 column 11"},
        // Syntax
        {R"({"size" 1})", "expected `:` at line 1 column 9"},
        {R"({"size":1 "lang"})", "expected `,` or `}` at line 1 column 11"},
        {R"({"size":1,})", "trailing comma at line 1 column 11"},
        {R"({"size":1)", "EOF while parsing an object at line 1 column 9"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"size":01})", "invalid number at line 1 column 10"},
        {R"({"size":1e400})", "number out of range at line 1 column 13"},
        {R"({"size":tru})", "expected ident at line 1 column 12"},
        {R"({"lang":"a\qb"})", "invalid escape at line 1 column 12"},
        {R"({"lang":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
        {R"({"lang":"a)", "EOF while parsing a string at line 1 column 10"},
        {"{\"lang\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
    };
    // Streaming the text on failure shows which row broke.
    for (const auto& c : cases) EXPECT_EQ(read_text_error(c.text), c.error) << c.text;
}

// Checks the object form with several fields absent and unknown keys present.
TEST(JsonRead, TextFormFillsAbsentFieldsAndSkipsUnknownKeys) {
    // "Size" is not "size"; unknown keys are skipped whatever they hold, even
    // a number no double can hold. null and absence both give none.
    auto r = read_text(R"({"Size":{"a":[1,{"b":null}]}, "size":4294967295, "lang":"ru", "model":null,
                           "tags":["a","b"], "x":1e400, "speed":2})",
                       prefs_fields);
    ASSERT_TRUE(r) << r.error();
    // 4294967295 is the largest u32. voice, design and speed are absent or integral, so they come
    // out as Voice{}, "dark" and 2.0f.
    EXPECT_EQ(*r, (Prefs{4294967295u, "ru", std::nullopt, {"a", "b"}, Voice{}, "dark", 2.0f}));

    auto a = read_text(R"([1,"ru",null,[],[true,"u"]])", prefs_fields);
    ASSERT_FALSE(a);  // name has no default in the array form
    // Only five elements are given, yet the read succeeds: the missing trailing design and speed
    // take their defaults. [1,"ru"] fails because element 3, tags, is required.
    auto b = read_text(R"([1,"ru","m",[],[true,"u",null]])", prefs_fields);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*b, (Prefs{1, "ru", "m", {}, Voice{true, "u", std::nullopt}, "dark", 1.0f}));
}

// The same codecs read from a parsed tree, so messages match the text form but carry no position.
TEST(JsonRead, ValueFormErrors) {
    // A duplicate key is still caught because the parsed tree keeps repeated keys. Extra array
    // elements give a different message here than the text form's "trailing characters".
    const Case cases[] = {
        {"{}", "missing field `size`"},
        {R"("x")", "invalid type: string \"x\", expected struct Prefs"},
        {R"({"size":1,"lang":"ru","tags":[],"design":"a","design":"a"})", "duplicate field `design`"},
        {R"([1,"ru"])", "invalid length 2, expected struct Prefs with 7 elements"},
        {R"([1,"ru",null,[],[true,"u",null],"dark",1.5,9])",
         "invalid length 8, expected fewer elements in array"},
        {R"({"size":1,"lang":"ru","tags":null})", "invalid type: null, expected a sequence"},
        {R"({"size":1,"lang":"ru","tags":["a",1]})", "invalid type: integer `1`, expected a string"},
        {R"({"size":1,"lang":"ru","tags":[],"voice":{}})", "missing field `enabled`"},
        {R"({"size":1,"lang":"ru","tags":[],"voice":{"enabled":true,"name":7}})",
         "invalid type: integer `7`, expected a string"},
        // Descriptions of found values.
        {R"({"size":true})", "invalid type: boolean `true`, expected u32"},
        {R"({"size":1e20})", "invalid type: floating point `100000000000000000000.0`, expected u32"},
        {R"({"size":-0})", "invalid type: floating point `-0.0`, expected u32"},
        {R"({"size":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected u32"},
        {R"({"size":0.000001})", "invalid type: floating point `0.000001`, expected u32"},
        {R"({"size":"a\"b\\c\n\u0001é"})", R"(invalid type: string "a\"b\\c\n\u{1}é", expected u32)"},
        {R"({"size":{}})", "invalid type: map, expected u32"},
    };
    // Errors come from read_value_error, so a syntax error would show up with a "parse: " prefix
    // and fail the match.
    for (const auto& c : cases) EXPECT_EQ(read_value_error(c.text), c.error) << c.text;
}

TEST(JsonRead, FormsVisitMembersInDifferentOrder) {
    // Text order reports "size"; key order reports "lang".
    const std::string text = R"({"size":"x","lang":5})";
    // The text form stops at the first bad member in text order, so "size" fails at column 11.
    EXPECT_EQ(read_text_error(text), "invalid type: string \"x\", expected u32 at line 1 column 11");
    // The value form checks "lang" first, since it precedes "size" in key order, so the integer 5
    // is reported instead.
    EXPECT_EQ(read_value_error(text), "invalid type: integer `5`, expected a string");
}

// An integer speed of 1 is widened to 1.0f. The unknown "extra" object is skipped, and absent
// members take their none or default values.
TEST(JsonRead, ValueFormFromNlohmann) {
    nlohmann::json v = {
        {"size", 14}, {"lang", "en"}, {"tags", {"t"}}, {"speed", 1}, {"extra", {{"a", nullptr}}}};
    auto r = read_value(v, prefs_fields);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (Prefs{14, "en", std::nullopt, {"t"}, Voice{}, "dark", 1.0f}));

    // A negative integer is an out-of-range value for u32 ("invalid value"), not a wrong type.
    v["size"] = -1;
    EXPECT_EQ(error_of(read_value(v, prefs_fields)), "invalid value: integer `-1`, expected u32");
}

TEST(JsonRead, ScalarRanges) {
    struct Row {
        std::string text;
        std::string error;  // empty: reads
    };
    // Generic over any codec. An empty expected error means the row must read.
    auto check = [](const auto& codec, std::initializer_list<Row> rows) {
        for (const auto& row : rows) {
            auto r = read_text(row.text, codec);
            EXPECT_EQ(r ? std::string() : r.error(), row.error) << row.text;
        }
    };
    check(u32, {{"4294967295", ""}, {"0", ""}});
    check(u64, {{"18446744073709551615", ""},
                {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"}});
    check(usize, {{"-1", "invalid value: integer `-1`, expected usize at line 1 column 2"}});
    // Both i32 bounds are checked one past the limit. The column is where the number ends, for
    // example 10 for the ten characters of 2147483648.
    check(i32, {{"-2147483648", ""},
                {"2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
                {"-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"}});
    check(i64, {{"-9223372036854775808", ""},
                {"9223372036854775808",
                 "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"}});
    // f64 takes integer text as well as exponents, but not a quoted number.
    check(f64, {{"1", ""},
                {"-1e300", ""},
                {"\"1\"", "invalid type: string \"1\", expected f64 at line 1 column 3"}});
    check(boolean, {{"\"true\"", "invalid type: string \"true\", expected a boolean at line 1 column 6"}});

    // f32 reads through narrowing: 0.1 must equal 0.1f, and 1e300 becomes infinity rather than an
    // error.
    EXPECT_EQ(read_text("1", f32).value(), 1.0f);
    EXPECT_EQ(read_text("0.1", f32).value(), 0.1f);
    EXPECT_EQ(read_text("1e300", f32).value(), std::numeric_limits<float>::infinity());
}

// The raw codec yields an nlohmann::json value, so the comparison ignores the text order of keys.
TEST(JsonRead, RawValuesAndTrees) {
    auto r = read_text(R"( {"b":[1,-2,0.5],"a":{"x":null}} )", raw);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, nlohmann::json::parse(R"({"a":{"x":null},"b":[1,-2,0.5]})"));
    // Even raw reading rejects a number no double can hold, which unknown record keys do not.
    EXPECT_EQ(read_text(R"([1,1e400])", raw).error(), "number out of range at line 1 column 8");

    const std::string deep127 = std::string(127, '[') + std::string(127, ']');
    const std::string deep128 = std::string(128, '[') + std::string(128, ']');
    // A bare top-level array counts as level 1: 127 levels read, and the 128th opening bracket, at
    // column 128, fails.
    EXPECT_TRUE(read_text(deep127, raw));
    EXPECT_EQ(read_text(deep128, raw).error(), "recursion limit exceeded at line 1 column 128");

    // A parsed tree keeps repeated keys in text order; as a value the last one wins.
    auto tree = parse(R"({"a":1,"a":2,"b":[true,"x"]})");
    ASSERT_TRUE(tree) << tree.error();
    // keys lists every key in text order, duplicates included.
    ASSERT_EQ(tree->keys, (std::vector<std::string>{"a", "a", "b"}));
    // Converting to nlohmann keeps the last value of a repeated key, here a=2.
    EXPECT_EQ(to_nlohmann(*tree), nlohmann::json::parse(R"({"a":2,"b":[true,"x"]})"));
    // parse rejects text after the value with the same positioned message as read_text.
    EXPECT_EQ(parse("[1,2] 3").error(), "trailing characters at line 1 column 7");
    EXPECT_EQ(parse("1e400").error(), "number out of range at line 1 column 5");
}

// Each underscore is dropped and the letter after it uppercased. Names that have no underscores,
// already camel case included, pass through unchanged.
TEST(JsonArgs, CamelCaseKeys) {
    const std::pair<const char*, const char*> rows[] = {
        {"max_tokens", "maxTokens"},
        {"n_cpu_moe", "nCpuMoe"},
        {"path", "path"},
        {"legacy_font_size", "legacyFontSize"},
        {"maxPages", "maxPages"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(camel_case(in), out);
}

// arg takes a snake_case name, looks it up under its camel_case key, and wraps read errors with
// that key and the command name.
TEST(JsonArgs, ArgumentTexts) {
    struct Bench {
        std::string path;
        std::uint32_t ngl = 0;
        bool operator==(const Bench&) const = default;
    };
    static const auto bench_fields =
        record<Bench>("BenchRequest", {
                                          field("path", &Bench::path, required()),
                                          field("ngl", &Bench::ngl, or_default(0u)),
                                      });

    // One payload serves every lookup: "request" repeats ngl, "short" lacks path, and "ok" relies
    // on the ngl default.
    auto payload = parse(R"({"text":5,"maxPages":300.0,"dpi":300,"lang":null,
                             "request":{"path":"p","ngl":1,"ngl":2},"short":{"ngl":1},"ok":{"path":"m"}})");
    ASSERT_TRUE(payload) << payload.error();
    const Node& p = *payload;

    // "dpi" has no underscore, so it is looked up as is.
    EXPECT_EQ(arg<std::uint32_t>(p, "ocr_settings_save", "dpi").value(), 300u);
    EXPECT_EQ(arg<std::string>(p, "rag_ask", "text").error(),
              "invalid args `text` for command `rag_ask`: invalid type: integer `5`, expected a string");
    // max_pages becomes maxPages. 300.0 is rejected even though it is whole, matching the record
    // reader.
    EXPECT_EQ(
        arg<std::uint32_t>(p, "ocr_settings_save", "max_pages").error(),
        "invalid args `maxPages` for command `ocr_settings_save`: invalid type: floating point `300.0`, "
        "expected u32");
    // A missing required key uses its own message format, still naming the camel-cased key.
    EXPECT_EQ(arg<std::string>(p, "rag_ask", "query_text").error(),
              "command rag_ask missing required key queryText");
    // A record argument reuses the record codec, so a duplicate inside the nested object is
    // reported.
    EXPECT_EQ(arg(p, "bench_run", "request", bench_fields).error(),
              "invalid args `request` for command `bench_run`: duplicate field `ngl`");
    EXPECT_EQ(arg(p, "bench_run", "short", bench_fields).error(),
              "invalid args `short` for command `bench_run`: missing field `path`");
    // ngl is absent and takes its default of 0.
    EXPECT_EQ(arg(p, "bench_run", "ok", bench_fields).value(), (Bench{"m", 0}));

    // Optional arguments: missing, null, or a payload that is no object give none.
    using Opt = std::optional<std::string>;
    // legacy_language is looked up as legacyLanguage. It is absent, so the result is none.
    EXPECT_EQ(arg<Opt>(p, "legacy_migration_preview", "legacy_language").value(), std::nullopt);
    EXPECT_EQ(arg<Opt>(p, "legacy_migration_preview", "lang").value(), std::nullopt);
    // A payload that is an array rather than an object also yields none for an optional argument.
    EXPECT_EQ(arg<Opt>(parse("[1]").value(), "legacy_migration_preview", "lang").value(), std::nullopt);
    // Optional arguments still type-check a value that is present and not null.
    EXPECT_EQ(arg<std::optional<bool>>(p, "legacy_migration_preview", "text").error(),
              "invalid args `text` for command `legacy_migration_preview`: invalid type: integer `5`, "
              "expected a boolean");
}

// Writer calls chain. member writes a key and its value in one call, while key and begin_array or
// begin_object open a nested container.
TEST(JsonWrite, CompactAndPrettyLayout) {
    auto fill = [](Writer& w) {
        w.begin_object()
            .member("b", 1)
            .key("a")
            .begin_array()
            .value(true)
            .null()
            .value("x")
            .end_array()
            .key("e")
            .begin_object()
            .end_object()
            .key("f")
            .begin_array()
            .end_array()
            .end_object();
    };
    Writer compact;
    fill(compact);
    // Compact style puts no whitespace anywhere, and empty containers are written as {} and [].
    EXPECT_EQ(compact.str(), R"({"b":1,"a":[true,null,"x"],"e":{},"f":[]})");
    Writer pretty(Writer::Style::Pretty);
    fill(pretty);
    // Pretty style indents by two spaces per level and writes ": " after keys. Empty containers
    // stay on one line.
    EXPECT_EQ(pretty.str(),
              "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null,\n    \"x\"\n  ],\n"
              "  \"e\": {},\n  \"f\": []\n}");
}

TEST(JsonWrite, StringsAndNlohmannValues) {
    Writer w;
    // The input holds a quote, a backslash, a slash, control bytes, DEL, a UTF-8 é, a stray 0xFF
    // byte and a truncated three-byte sequence.
    w.value(std::string_view("q\"b\\/\n\t\x01\x7f é \xff \xe2\x82 end"));
    EXPECT_EQ(w.str(), "\"q\\\"b\\\\/\\n\\t\\u0001\x7f é \xEF\xBF\xBD \xEF\xBF\xBD end\"");

    Writer n;
    // Keys come out sorted as nlohmann holds them, and the parsed float 1.0 keeps its ".0".
    n.raw(nlohmann::json::parse(R"({"b":[1,-2,0.5,1e300,1.0],"a":"é"})"));
    EXPECT_EQ(n.str(), R"({"a":"é","b":[1,-2,0.5,1e300,1.0]})");
}

// Each value is written in the shortest text that reads back to the same number.
TEST(JsonWrite, FloatsShortestForTheirWidthAndReadBack) {
    const std::pair<double, const char*> doubles[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1e20, "1e20"},
        {0.001, "0.001"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    // Reading back checks the sign separately, because -0.0 == 0.0 would pass the plain
    // comparison.
    for (const auto& [v, text] : doubles) {
        Writer w;
        w.value(v);
        EXPECT_EQ(w.str(), text);
        auto back = read_text(w.str(), f64);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(std::signbit(*back), std::signbit(v));
        EXPECT_EQ(*back, v) << text;
    }
    // Floats are shortest for float width, so 1/3 gives the 8 digits 0.33333334. Whole values keep
    // ".0" up to 16777216.0, and 1e13 switches to an exponent.
    const std::pair<float, const char*> floats[] = {
        {0.1f, "0.1"},   {1.0f / 3, "0.33333334"},        {16777216.0f, "16777216.0"},
        {1e13f, "1e13"}, {3.4028235e38f, "3.4028235e38"}, {2.5f, "2.5"},
    };
    for (const auto& [v, text] : floats) {
        Writer w;
        w.value(v);
        EXPECT_EQ(w.str(), text);
        EXPECT_EQ(read_text(w.str(), f32).value(), v) << text;
    }
    Writer nonfinite;
    nonfinite.begin_array()
        .value(std::numeric_limits<double>::quiet_NaN())
        .value(std::numeric_limits<float>::infinity())
        .end_array();
    // NaN and infinity have no JSON form and are written as null.
    EXPECT_EQ(nonfinite.str(), "[null,null]");
}

TEST(JsonWrite, RecordRoundTrip) {
    // lang holds a quote and a newline to exercise escaping, model is none, and speed 0.1f must
    // survive float formatting.
    const Prefs p{14, "ru\"\n", std::nullopt, {"a"}, Voice{true, "u", "v"}, "dark", 0.1f};
    Writer w;
    w.begin_object()
        .member("size", p.size)
        .member("lang", p.lang)
        .member("model", p.model)
        .key("tags")
        .begin_array();
    for (const auto& t : p.tags) w.value(t);
    w.end_array()
        .key("voice")
        .begin_object()
        .member("enabled", p.voice.enabled)
        .member("url", p.voice.url)
        .member("name", p.voice.name)
        .end_object()
        .member("design", p.design)
        .member("speed", p.speed)
        .end_object();
    // The nullopt model is written as null, which the reader turns back into none.
    EXPECT_EQ(w.str(), R"({"size":14,"lang":"ru\"\n","model":null,"tags":["a"],)"
                       R"("voice":{"enabled":true,"url":"u","name":"v"},"design":"dark","speed":0.1})");
    auto back = read_text(w.str(), prefs_fields);
    ASSERT_TRUE(back) << back.error();
    // Equality with p proves that every member, the nested Voice included, survives write and
    // read.
    EXPECT_EQ(*back, p);
}

}  // namespace
}  // namespace kelno::json
