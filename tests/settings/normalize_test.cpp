#include "settings/normalize.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "background/state.hpp"
#include "settings/intensity.hpp"

namespace kelno {
namespace {

using background::JobIntensity;
using settings::AppSettings;
using settings::EngineProfile;
using settings::ExternalServer;
using settings::job_intensity_from_setting;
using settings::job_intensity_setting;
using settings::ModelDefaults;
using settings::normalize_settings;
using settings::OcrSettings;
using settings::RagSettings;
using settings::UserProfile;
using settings::validate_admin_path;
using settings::WhmcsSettings;
// One field set to an input, normalised, compared with the expected value.
struct TextCase {
    std::string_view what;
    std::function<std::string&(AppSettings&)> field;
    std::string input;
    std::string expected;
};

TEST(SettingsNormalize, TextFieldsTable) {
    auto fallback = [](AppSettings& s) -> std::string& { return s.fallback_policy; };
    auto ocr_langs = [](AppSettings& s) -> std::string& { return s.ocr.languages; };
    auto ocr_engine = [](AppSettings& s) -> std::string& { return s.ocr.engine; };
    auto proxy = [](AppSettings& s) -> std::string& { return s.network.proxy; };
    auto hub = [](AppSettings& s) -> std::string& { return s.network.hf_endpoint; };
    auto mode = [](AppSettings& s) -> std::string& { return s.agent_mode; };
    auto design = [](AppSettings& s) -> std::string& { return s.design; };
    auto intensity = [](AppSettings& s) -> std::string& { return s.background.intensity; };
    auto studio_url = [](AppSettings& s) -> std::string& { return s.voice.speech_studio.url; };
    auto whmcs_url = [](AppSettings& s) -> std::string& { return s.whmcs.url; };
    auto guard = [](AppSettings& s) -> std::string& { return s.model_defaults.guard; };

    const TextCase cases[] = {
        {"policy", fallback, "CPU-Cuda", "cuda-cpu"},
        {"policy", fallback, "cpu", "cpu"},
        {"policy", fallback, "vulkan-vulkan", "vulkan"},
        {"policy", fallback, "metal", "cuda-vulkan-cpu"},
        {"policy", fallback, "", "cuda-vulkan-cpu"},
        {"policy", fallback, "rocm", "rocm"},
        {"policy", fallback, " cpu - ROCM -cuda-rocm", "rocm-cuda-cpu"},
        {"ocr", ocr_langs, "RUS+eng", "eng"},
        {"ocr", ocr_langs, "eng+eng+deu", "eng+deu"},
        {"ocr", ocr_langs, "chi_sim", "rus+eng"},
        {"ocr", ocr_langs, " fra + ab +abcd", "fra+ab"},
        {"ocr", ocr_engine, " auto", "auto"},
        {"ocr", ocr_engine, "Tesseract", "auto"},
        {"ocr", ocr_engine, "off", "off"},
        {"proxy", proxy, "HTTP://proxy:8080", ""},
        {"proxy", proxy, "socks5h://p:1080/", "socks5h://p:1080"},
        {"proxy", proxy, "ftp://p", ""},
        {"proxy", proxy, " https://p// ", "https://p"},
        {"hub", hub, "", "https://huggingface.co"},
        {"hub", hub, "hub.local", "https://huggingface.co"},
        {"hub", hub, "http://hub.local/api//", "http://hub.local/api"},
        {"mode", mode, "Plan", "build"},
        {"mode", mode, "think", "plan"},
        {"design", design, "systemshock", "systemshock"},
        {"design", design, "Light", "dark"},
        {"intensity", intensity, "balanced", "normal"},
        {"intensity", intensity, "quiet", "quiet"},
        {"url", studio_url, " / ", "http://127.0.0.1:8797"},
        {"url", whmcs_url, "https://b.example/ /", "https://b.example"},
        {"guard", guard, "strict", "strict"},
        {"guard", guard, "none", "balanced"},
    };
    for (const auto& c : cases) {
        AppSettings s;
        c.field(s) = c.input;
        AppSettings n = normalize_settings(s);
        EXPECT_EQ(c.field(n), c.expected) << c.what << ": \"" << c.input << "\"";
    }
}

TEST(SettingsNormalize, NumbersAndFlags) {
    AppSettings s;
    s.schema_version = 9;
    s.font_size = 17;
    s.language = "de";
    s.voice.language = "en";
    s.voice.speed = 5.0f;
    s.rag = {0, 100, -1.0, 11.0, 0.5, true, "  ", true, "x", "y", true};
    s.ocr.max_pages = 0;
    s.ocr.dpi = 50;
    s.ocr.timeout_secs = 100000;
    s.model_defaults = {100, "custom", 0.5f, true, 0};
    s.whmcs = {"", "v2", 1, 1000, true, ""};
    s.voice.phonon.lang = "ru";
    s.voice.phonon.voice = "  ";
    s.enabled_skills = {"b", "a", "b"};
    s.user = {" login ", "\u00A0Имя\u3000"};
    AppSettings n = normalize_settings(s);

    EXPECT_EQ(n.schema_version, 1u);
    EXPECT_EQ(n.font_size, 14u);
    EXPECT_EQ(n.language, "ru");
    EXPECT_EQ(n.voice.language, "ru");  // follows the interface language
    EXPECT_EQ(n.voice.speed, 1.0f);
    EXPECT_EQ(n.rag, (RagSettings{1, 300, 0.0, 10.0, 0.5, true, "", false, "balanced", "light", true}));
    EXPECT_EQ(n.ocr, (OcrSettings{"auto", "rus+eng", 1, 96, 600}));
    EXPECT_EQ(n.model_defaults, (ModelDefaults{512, "custom", 1.0f, true, 1}));
    EXPECT_EQ(n.whmcs, (WhmcsSettings{"", "legacy", 5, 100, true, "/admin/"}));
    EXPECT_EQ(n.voice.phonon.lang, "en");
    EXPECT_EQ(n.voice.phonon.voice, std::nullopt);
    EXPECT_EQ(n.enabled_skills, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(n.user, (UserProfile{"login", "Имя"}));

    s.font_size = 18;
    s.rag.top_k = 50;
    s.rag.chunk_size = 10000;
    s.model_defaults.jit_idle_minutes = 5000;
    s.model_defaults.min_context = 2000000;
    n = normalize_settings(s);
    EXPECT_EQ(n.font_size, 18u);
    EXPECT_EQ(n.rag.top_k, 20u);
    EXPECT_EQ(n.rag.chunk_size, 4000u);
    EXPECT_EQ(n.model_defaults.jit_idle_minutes, 1440u);
    EXPECT_EQ(n.model_defaults.min_context, 1048576u);
}

TEST(SettingsNormalize, SystemPromptKeepsTwentyThousandCharacters) {
    const std::string body = std::string(10000, 'a') + [] {
        std::string cyr;
        for (int i = 0; i < 10001; ++i) cyr += "ж";
        return cyr;
    }();
    AppSettings s;
    s.agent_system_prompt = "  " + body + " \n";
    const std::string kept = normalize_settings(s).agent_system_prompt;
    EXPECT_EQ(kept, body.substr(0, body.size() - std::string("ж").size()));
}

TEST(SettingsNormalize, ExternalServerAndProfiles) {
    struct Case {
        bool enabled;
        std::string engine, url;
        bool want_enabled;
        std::string want_engine, want_url;
    };
    const Case cases[] = {
        {true, "Ollama ", "http://h:11434/", true, "ollama", "http://h:11434"},
        {true, "lemonade", "", false, "custom", ""},
        {false, "lemonade", "http://h", false, "llama.cpp", "http://h"},
        {true, "", "http://h", true, "custom", "http://h"},
    };
    for (const auto& c : cases) {
        AppSettings s;
        s.external = {c.enabled, c.engine, c.url, " key ", " m ", 0};
        auto n = normalize_settings(s).external;
        EXPECT_EQ(n, (ExternalServer{c.want_enabled, c.want_engine, c.want_url, "key", "m", 32768}))
            << c.engine << " " << c.url;
    }

    AppSettings s;
    s.external = {true, "vllm", " http://h/v1/ ", "", "m", 8192};
    s.engine_profiles = {{" ", "nameless id", "", "", "", 0},
                         {"p1", " One ", " VLLM", "http://h/v1//", " m ", 0},
                         {"p2", "", "", "", "", 0}};
    s.active_engine_profile = "p1";
    auto n = normalize_settings(s);
    ASSERT_EQ(n.engine_profiles.size(), 1u);
    EXPECT_EQ(n.engine_profiles[0], (EngineProfile{"p1", "One", "vllm", "http://h/v1", "m", 32768}));
    // Addresses that differ only by slashes and spaces still match.
    EXPECT_EQ(n.active_engine_profile, "p1");

    s.external.model = "other";
    EXPECT_EQ(normalize_settings(s).active_engine_profile, std::nullopt);
    s.external.model = "m";
    s.active_engine_profile = "p9";
    EXPECT_EQ(normalize_settings(s).active_engine_profile, std::nullopt);
}

TEST(SettingsNormalize, AdminPath) {
    const std::string p198(198, 'a');
    const std::string p199(199, 'a');
    const std::string too_long = "путь к админке слишком длинный";
    const std::string not_simple = "путь к админке должен быть простым путём вроде /admin/";
    const std::pair<std::string, std::string> cases[] = {
        {"", "/admin/"},
        {"  ", "/admin/"},
        {"admin", "/admin/"},
        {" /a/b ", "/a/b/"},
        {"/", "/"},
        {p198, "/" + p198 + "/"},  // 200 bytes: the limit
        {p199, too_long},          // 201 bytes with its slashes
        {std::string(201, 'a'), too_long},
        {"a b", not_simple},
        {"a\u00A0b", not_simple},
        {"a\x7f", not_simple},
        {"http://x/", not_simple},
        {"/a/../b", not_simple},
        {"a\\b", not_simple},
        {"a?x", not_simple},
        {"a#x", not_simple},
    };
    for (const auto& [in, want] : cases) {
        auto r = validate_admin_path(in);
        EXPECT_EQ(r ? *r : r.error(), want) << in;
    }
}

TEST(SettingsNormalize, SecondPassChangesNothing) {
    AppSettings s;
    s.whmcs.web_admin_path = std::string(199, 'a');
    s.whmcs.url = "https://b/ /";
    s.external = {true, "Foo", "http://h/ / ", "", "", 0};
    s.network.proxy = "http://p/ /";
    s.voice.speech_studio.url = "http://s/ \t/";
    // The 20000th character is a blank: the cut must not leave it at the end.
    s.agent_system_prompt = std::string(19999, 'x') + " tail";
    s.engine_profiles = {{"id", "n", "E", "http://h/ /", "", 0}};
    s.active_engine_profile = "id";
    s.fallback_policy = "vulkan-CPU-cuda";
    s.ocr.languages = "eng+ +deu";

    const AppSettings once = normalize_settings(s);
    EXPECT_EQ(once.whmcs.web_admin_path, "/admin/");
    EXPECT_EQ(once.agent_system_prompt, std::string(19999, 'x'));
    EXPECT_EQ(once.external.url, "http://h");
    EXPECT_EQ(normalize_settings(once), once);
}

TEST(SettingsIntensity, OneMappingBothWays) {
    const std::pair<std::string_view, JobIntensity> names[] = {
        {"quiet", JobIntensity::Quiet}, {"normal", JobIntensity::Balanced}, {"max", JobIntensity::Max}};
    for (const auto& [name, value] : names) {
        EXPECT_EQ(job_intensity_from_setting(name), value) << name;
        EXPECT_EQ(job_intensity_setting(value), name);
    }
    for (std::string_view other : {"balanced", "Max", "", "QUIET"}) {
        EXPECT_EQ(job_intensity_from_setting(other), JobIntensity::Balanced) << other;
    }
}

}  // namespace
}  // namespace kelno
