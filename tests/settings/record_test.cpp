#include "settings/record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelno {
namespace {

using settings::app_settings_record;
using settings::AppSettings;
using settings::EngineProfile;
using settings::ExternalServer;
using settings::ModelDefaults;
using settings::OcrSettings;
using settings::parse_settings;
using settings::PhononSettings;
using settings::serialize_settings;
using settings::SpeechStudioSettings;
using settings::UserProfile;
using Json = nlohmann::json;

// The smallest record that reads: only the required keys.
Json minimal() {
    return Json::parse(R"({"schema_version":1,"language":"ru","font_size":14,
        "voice":{"enabled":false,"auto_load":false,"tts_enabled":false,"language":"ru","speed":1},
        "enabled_skills":[],"enabled_tools":[],"agent_mode":"build","fallback_policy":"cuda-vulkan-cpu"})");
}

// `minimal()` with the member at `pointer` set to `value` (or removed when
// `value` is discarded).
Json with(const std::string& pointer, const Json& value) {
    Json j = minimal();
    Json::json_pointer p(pointer);
    if (value.is_discarded()) {
        j[p.parent_pointer()].erase(p.back());
    } else {
        j[p] = value;
    }
    return j;
}
const Json kRemove = Json(Json::value_t::discarded);

std::string value_error(const Json& v) {
    auto r = json::read_value(v, app_settings_record());
    return r ? "<read>" : r.error();
}

TEST(SettingsRecord, ValueReaderErrorTexts) {
    const Json rag_without_top_k = Json::parse(R"({"chunk_size":1000,"title_weight":2,"content_weight":1,
        "source_weight":0.5,"auto_context":true,"auto_ingest_dir":"","auto_ingest":false})");
    Json rag_negative = rag_without_top_k;
    rag_negative["top_k"] = -1;
    Json voice_no_design = with("/design", 5);
    voice_no_design.erase("voice");
    Json nine = Json::array();
    for (const char* k : {"schema_version", "language", "font_size", "active_model", "active_runtime",
                          "external", "engine_profiles", "active_engine_profile", "voice"}) {
        nine.push_back(minimal().value(k, Json()));
    }
    nine[5] = Json::object();
    nine[6] = Json::array();
    Json three = {1, "ru", 14};

    const std::pair<Json, std::string> cases[] = {
        {with("/font_size", 14.5), "invalid type: floating point `14.5`, expected u32"},
        {with("/font_size", Json::parse("14.0")), "invalid type: floating point `14.0`, expected u32"},
        {with("/ocr", {{"max_pages", Json::parse("20.0")}}),
         "invalid type: floating point `20.0`, expected u32"},
        {with("/ocr", {{"dpi", 4294967296ull}}), "invalid value: integer `4294967296`, expected u32"},
        {with("/rag", rag_negative), "invalid value: integer `-1`, expected usize"},
        {with("/close_to_tray", "true"), "invalid type: string \"true\", expected a boolean"},
        {with("/fallback_policy", kRemove), "missing field `fallback_policy`"},
        {with("/voice", kRemove), "missing field `voice`"},
        // A type error of a present member comes before any missing field.
        {voice_no_design, "invalid type: integer `5`, expected a string"},
        {with("/voice", Json::object()), "missing field `enabled`"},
        {with("/voice/speech_studio", {{"enabled", true}}), "missing field `url`"},
        // Members are read in key order: "model" sorts before "url".
        {with("/voice/speech_studio", {{"enabled", true}, {"url", 1}, {"model", 2}, {"auto_speak", false}}),
         "invalid type: integer `2`, expected a string"},
        {with("/voice/speech_studio", nullptr), "invalid type: null, expected struct SpeechStudioSettings"},
        {with("/voice/speed", nullptr), "invalid type: null, expected f32"},
        {with("/rag", rag_without_top_k), "missing field `top_k`"},
        {with("/whmcs", {{"url", ""}, {"api", "legacy"}, {"timeout_secs", 30}}), "missing field `page_size`"},
        {with("/user", {{"login", "a"}}), "missing field `display_name`"},
        {with("/external", nullptr), "invalid type: null, expected struct ExternalServer"},
        {with("/engine_profiles", nullptr), "invalid type: null, expected a sequence"},
        {with("/engine_profiles", Json::object()), "invalid type: map, expected a sequence"},
        {with("/engine_profiles", {{{"id", "a"}}}), "missing field `name`"},
        {with("/engine_profiles", Json::array({Json::object()})), "missing field `id`"},
        {with("/engine_profiles", {{{"id", "a"}, {"name", "n"}, {"context", Json::parse("32768.0")}}}),
         "invalid type: floating point `32768.0`, expected u32"},
        {with("/enabled_skills", nullptr), "invalid type: null, expected a sequence"},
        {with("/enabled_tools", {1}), "invalid type: integer `1`, expected a string"},
        {with("/background", {{"intensity", nullptr}}), "invalid type: null, expected a string"},
        // The three array-length texts.
        {with("/user", {"a"}), "invalid length 1, expected struct UserProfile with 2 elements"},
        {with("/voice/phonon", {false, "u", "m", nullptr}),
         "invalid length 4, expected struct PhononSettings with 5 elements"},
        {with("/background", {"quiet", "max"}), "invalid length 2, expected fewer elements in array"},
        {nine, "invalid length 10, expected struct AppSettings with 25 elements"},
        {three, "invalid length 3, expected struct AppSettings with 25 elements"},
        {Json("x"), "invalid type: string \"x\", expected struct AppSettings"},
    };
    for (const auto& [value, error] : cases) EXPECT_EQ(value_error(value), error) << value.dump();
}

TEST(SettingsRecord, TextReaderErrorsCarryPositions) {
    const std::string min = minimal().dump();
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "missing field `schema_version` at line 1 column 2"},
        {min.substr(0, min.size() - 1) + R"(,"design":"a","design":"a"})",
         "duplicate field `design` at line 1 column " + std::to_string(min.size() + 21)},
        {min + " x", "trailing characters at line 1 column " + std::to_string(min.size() + 2)},
        {R"({"schema_version":1,"language":"ru","font_size":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 50"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& [text, error] : cases) {
        auto r = parse_settings(text);
        EXPECT_EQ(r ? "<read>" : r.error(), error) << text;
    }
}

TEST(SettingsRecord, AbsentKeysTakeTheirDefaults) {
    // Only the required keys: everything else is the default record.
    auto r = json::read_value(minimal(), app_settings_record());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, AppSettings{});
    EXPECT_TRUE(r->theme_animations);
    EXPECT_EQ(r->voice.phonon.voice, "Easton");

    Json j = minimal();
    j["Language"] = "en";  // not a field: skipped
    j["extra"] = {{"deep", {{"x", {1, 2, {{"y", nullptr}}}}}}};
    j["active_model"] = nullptr;
    j["voice"]["phonon"] = {{"enabled", true}, {"url", "u"}, {"model", "m"}, {"lang", "fr"}};
    j["voice"]["speech_studio"] = {{"enabled", true}, {"url", "u"}, {"model", "m"}, {"auto_speak", true}};
    j["model_defaults"] = {{"min_context", 100}, {"customLimitGb", 12}};
    j["rag"] = Json::parse(R"({"top_k":6,"chunk_size":1000,"title_weight":3,"content_weight":1,
        "source_weight":0.5,"auto_context":true,"auto_ingest_dir":"","auto_ingest":false})");
    j["background"] = {"quiet"};
    j["ocr"] = Json::array();
    j["engine_profiles"] = {{{"id", "p"}, {"name", "P"}}};
    j["whmcs"] = {{"url", "https://b"}, {"api", "legacy"}, {"timeout_secs", 30}, {"page_size", 25}};
    auto s = json::read_value(j, app_settings_record());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->language, "ru");
    EXPECT_EQ(s->active_model, std::nullopt);
    EXPECT_EQ(s->voice.phonon.voice, std::nullopt);  // a present section without "voice"
    EXPECT_EQ(s->voice.speech_studio.voice, std::nullopt);
    EXPECT_EQ(s->model_defaults, (ModelDefaults{16384, "balanced", 12.0f, true, 60}));
    EXPECT_EQ(s->rag.title_weight, 3.0);
    EXPECT_EQ(s->rag.mode, "balanced");
    EXPECT_EQ(s->background.intensity, "quiet");
    EXPECT_EQ(s->ocr, OcrSettings{});
    EXPECT_EQ(s->engine_profiles, (std::vector<EngineProfile>{{"p", "P", "", "", "", 0}}));
    EXPECT_EQ(s->whmcs.web_admin_path, "/admin/");
    EXPECT_FALSE(s->whmcs.web_mode);
}

TEST(SettingsRecord, DefaultTextInKeyOrder) {
    EXPECT_EQ(
        serialize_settings(AppSettings{}),
        R"({"schema_version":1,"language":"ru","font_size":14,"active_model":null,"active_runtime":null,)"
        R"("external":{"enabled":false,"engine":"","url":"","api_key":"","model":"","context":0},)"
        R"("engine_profiles":[],"active_engine_profile":null,)"
        R"("voice":{"enabled":false,"auto_load":false,"tts_enabled":false,"language":"ru","voice":null,)"
        R"("speed":1.0,"speech_studio":{"enabled":false,"url":"http://127.0.0.1:8797","model":"higgs",)"
        R"("voice":null,"auto_speak":false},"phonon":{"enabled":false,"url":"http://127.0.0.1:8798",)"
        R"("model":"hf://gradium/phonon-31m-en","voice":"Easton","lang":"en"}},)"
        R"("whmcs":{"url":"","api":"legacy","timeout_secs":30,"page_size":25,"web_mode":false,)"
        R"("web_admin_path":"/admin/"},"enabled_skills":[],"enabled_tools":[],"agent_mode":"build",)"
        R"("agent_system_prompt":"","rag":{"top_k":6,"chunk_size":1000,"title_weight":2.0,)"
        R"("content_weight":1.0,"source_weight":0.5,"auto_context":true,"auto_ingest_dir":"",)"
        R"("auto_ingest":false,"mode":"balanced","embedding_model":"light","vector_search":true},)"
        R"("ocr":{"engine":"auto","languages":"rus+eng","max_pages":20,"dpi":300,"timeout_secs":120},)"
        R"("background":{"intensity":"normal"},"model_defaults":{"minContext":16384,"guard":"balanced",)"
        R"("customLimitGb":8.0,"jitEnabled":true,"jitIdleMinutes":60},)"
        R"("network":{"proxy":"","hf_endpoint":"https://huggingface.co"},"interface_mode":"novice",)"
        R"("fallback_policy":"cuda-vulkan-cpu","design":"dark","close_to_tray":false,)"
        R"("theme_animations":true,"user":{"login":"","display_name":""}})");
}

TEST(SettingsRecord, EveryFieldRoundTripsThroughBothReaders) {
    AppSettings s;
    s.schema_version = 7;
    s.language = "en";
    s.font_size = 4294967295u;
    s.active_model = "m\"odel";
    s.active_runtime = "rt";
    s.external = {true, "vllm", "http://h", "ключ \"q\" \\", "mm", 99};
    s.engine_profiles = {{"a", "A", "ollama", "http://o", "x", 1}, {"b", "B", "", "", "", 0}};
    s.active_engine_profile = "a";
    s.voice = {true,
               true,
               true,
               "en",
               "v",
               0.1f,
               {true, "su", "sm", "sv", true},
               {true, "pu", "pm", std::nullopt, "de"}};
    s.whmcs = {"https://b", "x", 1, 2, true, "/p/"};
    s.enabled_skills = {"z", "a"};
    s.enabled_tools = {"t"};
    s.agent_mode = "plan";
    s.agent_system_prompt = "line\nnext\t";
    s.rag = {1, 2, 0.25, 3.5, 1e-7, false, "/d", true, "fast", "bge-m3", false};
    s.ocr = {"off", "deu", 1, 2, 18446744073709551615ull};
    s.background = {"max"};
    s.model_defaults = {512, "custom", 1.5f, false, 5};
    s.network = {"socks5://p", "http://hub"};
    s.interface_mode = "pro";
    s.fallback_policy = "rocm";
    s.design = "web20";
    s.close_to_tray = true;
    s.theme_animations = false;
    s.user = {"l", "Имя"};

    const std::string text = serialize_settings(s);
    auto from_text = parse_settings(text);
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(*from_text, s);
    auto from_value = json::read_value(Json::parse(text), app_settings_record());
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, s);
}

TEST(SettingsRecord, TheProxyPasswordComesOutAndGoesBackExactly) {
    struct Case {
        std::string url;
        std::string without;   // the URL without its password
        std::string password;  // empty: the URL has none
    };
    const Case cases[] = {
        {"http://alice:s3cret@proxy:3128", "http://alice@proxy:3128", "s3cret"},
        {"socks5h://:only-pass@proxy", "socks5h://@proxy", "only-pass"},
        // The user information ends at the last "@"; the password starts after the first ":".
        {"http://alice:p@ss:w@rd@proxy:3128", "http://alice@proxy:3128", "p@ss:w@rd"},
        {"http://alice:%40%3A@[::1]:3128", "http://alice@[::1]:3128", "%40%3A"},
        {"alice:s3cret@proxy:3128", "alice@proxy:3128", "s3cret"},
        // Nothing to take out.
        {"http://alice@proxy:3128", "http://alice@proxy:3128", ""},
        {"http://alice:@proxy:3128", "http://alice:@proxy:3128", ""},
        {"http://proxy:3128", "http://proxy:3128", ""},
        {"http://proxy:3128/path@x", "http://proxy:3128/path@x", ""},
        {"http://proxy:3128?u=a:b@c", "http://proxy:3128?u=a:b@c", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto split = settings::split_proxy_password(c.url);
        EXPECT_EQ(split.url, c.without);
        EXPECT_EQ(split.password, c.password);
        EXPECT_EQ(settings::join_proxy_password(split.url, split.password), c.url);
    }
    // A password goes only into user information that has none.
    EXPECT_EQ(settings::join_proxy_password("http://proxy:3128", "pw"), "http://proxy:3128");
    EXPECT_EQ(settings::join_proxy_password("http://a:b@proxy", "pw"), "http://a:b@proxy");
}

}  // namespace
}  // namespace kelno
