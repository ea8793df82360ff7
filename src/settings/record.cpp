/*
 * Declares, for each settings struct, a JSON table that maps keys to fields and says what an
 * absent key gives, and reads a whole record through the AppSettings table, which nests the
 * section tables. A set of writers emits the same keys in the same order, and serialize_settings
 * joins them into the text that is stored and hashed for revisions. A pair of helpers takes the
 * password out of a proxy URL's user information and puts it back in. Each table is built once, on
 * first call, in a function-local static and returned by reference; nested tables are reached by
 * calling their own accessor.
 */
#include "settings/record.hpp"

namespace kelno::settings {

using json::field;
using json::none_if_absent;
using json::or_default;
using json::required;

// Each table lists the fields in declaration order (the array form's order)
// with what an absent key gives: required(), a default, or none.

const json::Record<ExternalServer>& external_server_record() {
    // A default-constructed instance whose member values become the fallbacks for absent keys, so
    // defaults are declared only in the struct.
    static const ExternalServer d;
    static const auto r = json::record<ExternalServer>(
        "ExternalServer", {
                              field("enabled", &ExternalServer::enabled, or_default(d.enabled)),
                              field("engine", &ExternalServer::engine, or_default(d.engine)),
                              field("url", &ExternalServer::url, or_default(d.url)),
                              field("api_key", &ExternalServer::api_key, or_default(d.api_key)),
                              field("model", &ExternalServer::model, or_default(d.model)),
                              field("context", &ExternalServer::context, or_default(d.context)),
                          });
    return r;
}

const json::Record<EngineProfile>& engine_profile_record() {
    // Id and name must be present. A missing context reads as 0, which normalize_profiles turns
    // into 32768.
    static const auto r = json::record<EngineProfile>(
        "EngineProfile", {
                             field("id", &EngineProfile::id, required()),
                             field("name", &EngineProfile::name, required()),
                             field("engine", &EngineProfile::engine, or_default(std::string())),
                             field("url", &EngineProfile::url, or_default(std::string())),
                             field("model", &EngineProfile::model, or_default(std::string())),
                             field("context", &EngineProfile::context, or_default(0u)),
                         });
    return r;
}

const json::Record<SpeechStudioSettings>& speech_studio_record() {
    // Inside the object every key but "voice" must be present, while an absent "speech_studio"
    // object as a whole falls back to the struct defaults through its parent field in
    // voice_settings_record.
    static const auto r = json::record<SpeechStudioSettings>(
        "SpeechStudioSettings", {
                                    field("enabled", &SpeechStudioSettings::enabled, required()),
                                    field("url", &SpeechStudioSettings::url, required()),
                                    field("model", &SpeechStudioSettings::model, required()),
                                    field("voice", &SpeechStudioSettings::voice, none_if_absent()),
                                    field("auto_speak", &SpeechStudioSettings::auto_speak, required()),
                                });
    return r;
}

const json::Record<PhononSettings>& phonon_record() {
    static const auto r = json::record<PhononSettings>(
        "PhononSettings", {
                              field("enabled", &PhononSettings::enabled, required()),
                              field("url", &PhononSettings::url, required()),
                              field("model", &PhononSettings::model, required()),
                              field("voice", &PhononSettings::voice, none_if_absent()),
                              field("lang", &PhononSettings::lang, required()),
                          });
    return r;
}

const json::Record<VoiceSettings>& voice_settings_record() {
    // All scalar keys except the optional voice must be present, while the two engine sections
    // default when absent. The voice object itself is required in the AppSettings table.
    static const auto r = json::record<VoiceSettings>(
        "VoiceSettings",
        {
            field("enabled", &VoiceSettings::enabled, required()),
            field("auto_load", &VoiceSettings::auto_load, required()),
            field("tts_enabled", &VoiceSettings::tts_enabled, required()),
            field("language", &VoiceSettings::language, required()),
            field("voice", &VoiceSettings::voice, none_if_absent()),
            field("speed", &VoiceSettings::speed, required()),
            field("speech_studio", &VoiceSettings::speech_studio, speech_studio_record(),
                  or_default(SpeechStudioSettings{})),
            field("phonon", &VoiceSettings::phonon, phonon_record(), or_default(PhononSettings{})),
        });
    return r;
}

const json::Record<WhmcsSettings>& whmcs_settings_record() {
    static const WhmcsSettings d;
    // An older stored object without the two web keys still reads, taking their defaults, but the
    // first four keys must be present.
    static const auto r = json::record<WhmcsSettings>(
        "WhmcsSettings",
        {
            field("url", &WhmcsSettings::url, required()),
            field("api", &WhmcsSettings::api, required()),
            field("timeout_secs", &WhmcsSettings::timeout_secs, required()),
            field("page_size", &WhmcsSettings::page_size, required()),
            field("web_mode", &WhmcsSettings::web_mode, or_default(d.web_mode)),
            field("web_admin_path", &WhmcsSettings::web_admin_path, or_default(d.web_admin_path)),
        });
    return r;
}

const json::Record<RagSettings>& rag_settings_record() {
    static const RagSettings d;
    // top_k and chunk_size use json::usize to map onto std::size_t; the last three keys default
    // when absent, the rest must be present.
    static const auto r = json::record<RagSettings>(
        "RagSettings",
        {
            field("top_k", &RagSettings::top_k, json::usize, required()),
            field("chunk_size", &RagSettings::chunk_size, json::usize, required()),
            field("title_weight", &RagSettings::title_weight, required()),
            field("content_weight", &RagSettings::content_weight, required()),
            field("source_weight", &RagSettings::source_weight, required()),
            field("auto_context", &RagSettings::auto_context, required()),
            field("auto_ingest_dir", &RagSettings::auto_ingest_dir, required()),
            field("auto_ingest", &RagSettings::auto_ingest, required()),
            field("mode", &RagSettings::mode, or_default(d.mode)),
            field("embedding_model", &RagSettings::embedding_model, or_default(d.embedding_model)),
            field("vector_search", &RagSettings::vector_search, or_default(d.vector_search)),
        });
    return r;
}

const json::Record<OcrSettings>& ocr_settings_record() {
    static const OcrSettings d;
    static const auto r = json::record<OcrSettings>(
        "OcrSettings", {
                           field("engine", &OcrSettings::engine, or_default(d.engine)),
                           field("languages", &OcrSettings::languages, or_default(d.languages)),
                           field("max_pages", &OcrSettings::max_pages, or_default(d.max_pages)),
                           field("dpi", &OcrSettings::dpi, or_default(d.dpi)),
                           field("timeout_secs", &OcrSettings::timeout_secs, or_default(d.timeout_secs)),
                       });
    return r;
}

const json::Record<BackgroundSettings>& background_settings_record() {
    static const auto r = json::record<BackgroundSettings>(
        "BackgroundSettings",
        {
            field("intensity", &BackgroundSettings::intensity, or_default(BackgroundSettings{}.intensity)),
        });
    return r;
}

const json::Record<ModelDefaults>& model_defaults_record() {
    static const ModelDefaults d;
    // This section uses camelCase keys, unlike the others; write_model_defaults must use the same
    // names, or a written record would not read back.
    static const auto r = json::record<ModelDefaults>(
        "ModelDefaults",
        {
            field("minContext", &ModelDefaults::min_context, or_default(d.min_context)),
            field("guard", &ModelDefaults::guard, or_default(d.guard)),
            field("customLimitGb", &ModelDefaults::custom_limit_gb, or_default(d.custom_limit_gb)),
            field("jitEnabled", &ModelDefaults::jit_enabled, or_default(d.jit_enabled)),
            field("jitIdleMinutes", &ModelDefaults::jit_idle_minutes, or_default(d.jit_idle_minutes)),
        });
    return r;
}

const json::Record<NetworkSettings>& network_settings_record() {
    static const NetworkSettings d;
    static const auto r = json::record<NetworkSettings>(
        "NetworkSettings", {
                               field("proxy", &NetworkSettings::proxy, or_default(d.proxy)),
                               field("hf_endpoint", &NetworkSettings::hf_endpoint, or_default(d.hf_endpoint)),
                           });
    return r;
}

const json::Record<UserProfile>& user_profile_record() {
    static const auto r = json::record<UserProfile>(
        "UserProfile", {
                           field("login", &UserProfile::login, required()),
                           field("display_name", &UserProfile::display_name, required()),
                       });
    return r;
}

const json::Record<AppSettings>& app_settings_record() {
    static const AppSettings d;
    using A = AppSettings;
    // Field order here is the array form's order and matches write_settings. Key changes must be
    // made in both places, since parse_settings must read back what serialize_settings writes.
    static const auto r = json::record<AppSettings>(
        "AppSettings",
        {
            field("schema_version", &A::schema_version, required()),
            field("language", &A::language, required()),
            field("font_size", &A::font_size, required()),
            // none when absent, but the array form must give them (null allowed)
            field("active_model", &A::active_model, none_if_absent()),
            field("active_runtime", &A::active_runtime, none_if_absent()),
            field("external", &A::external, external_server_record(), or_default(d.external)),
            field("engine_profiles", &A::engine_profiles, json::list(engine_profile_record()),
                  or_default(d.engine_profiles)),
            field("active_engine_profile", &A::active_engine_profile, or_default(d.active_engine_profile)),
            field("voice", &A::voice, voice_settings_record(), required()),
            field("whmcs", &A::whmcs, whmcs_settings_record(), or_default(d.whmcs)),
            field("enabled_skills", &A::enabled_skills, required()),
            field("enabled_tools", &A::enabled_tools, required()),
            field("agent_mode", &A::agent_mode, required()),
            field("agent_system_prompt", &A::agent_system_prompt, or_default(d.agent_system_prompt)),
            field("rag", &A::rag, rag_settings_record(), or_default(d.rag)),
            field("ocr", &A::ocr, ocr_settings_record(), or_default(d.ocr)),
            field("background", &A::background, background_settings_record(), or_default(d.background)),
            field("model_defaults", &A::model_defaults, model_defaults_record(),
                  or_default(d.model_defaults)),
            field("network", &A::network, network_settings_record(), or_default(d.network)),
            field("interface_mode", &A::interface_mode, or_default(d.interface_mode)),
            field("fallback_policy", &A::fallback_policy, required()),
            field("design", &A::design, or_default(d.design)),
            field("close_to_tray", &A::close_to_tray, or_default(d.close_to_tray)),
            field("theme_animations", &A::theme_animations, or_default(d.theme_animations)),
            field("user", &A::user, user_profile_record(), or_default(d.user)),
        });
    return r;
}

// Reads the text through the AppSettings table only; it does not normalise, so callers pass the
// result through normalize_settings where values must be in range.
Result<AppSettings> parse_settings(std::string_view text) {
    return json::read_text(text, app_settings_record());
}

// ---- The proxy's password --------------------------------------------------------

namespace {

// The user information of a proxy URL: from `begin` up to the "@" at `at`.
struct Userinfo {
    // Byte offset just after "://", or 0 when the URL has no scheme.
    std::size_t begin = 0;
    // Byte offset of the "@" that ends the user information, counted in the whole URL.
    std::size_t at = 0;
};

std::optional<Userinfo> userinfo_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    // Without "://" the whole text is treated as starting at the authority.
    const std::size_t begin = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    auto end = url.find_first_of("/?#", begin);
    if (end == std::string_view::npos) end = url.size();
    // rfind takes the last "@" before the path, so an "@" inside the password still leaves the one
    // that separates the host.
    const auto at = url.substr(0, end).rfind('@');
    // An "@" that lies before the scheme's end is not user information, so such a URL has none.
    if (at == std::string_view::npos || at < begin) return std::nullopt;
    return Userinfo{begin, at};
}

}  // namespace

// Returns the URL without its password, followed by the password; the URL comes back unchanged
// with an empty password when there is no user information, no colon in it, or an empty password.
SplitProxy split_proxy_password(std::string_view url) {
    const auto user = userinfo_of(url);
    if (!user) return {std::string(url), {}};
    // The first colon after begin splits user from password, so "u:a:b@h" gives the password
    // "a:b".
    const auto colon = url.substr(0, user->at).find(':', user->begin);
    // "user:@host" counts as having no password and is left as it is.
    if (colon == std::string_view::npos || colon + 1 == user->at) return {std::string(url), {}};
    std::string rest(url.substr(0, colon));
    rest += url.substr(user->at);
    // The length runs from after the colon up to the "@": 14 - 11 - 1 = 2 bytes in the example.
    return {std::move(rest), std::string(url.substr(colon + 1, user->at - colon - 1))};
}

std::string join_proxy_password(std::string_view url, std::string_view password) {
    const auto user = password.empty() ? std::nullopt : userinfo_of(url);
    // The URL is returned unchanged when the password is empty, when there is no user information,
    // or when that part already holds a colon, so a password is never added twice.
    if (!user || url.substr(user->begin, user->at - user->begin).find(':') != std::string_view::npos) {
        return std::string(url);
    }
    // Everything up to the "@", then the password, then the "@" and the rest.
    std::string out(url.substr(0, user->at));
    out += ':';
    out += password;
    out += url.substr(user->at);
    return out;
}

// ---- Writing -------------------------------------------------------------------

namespace {

// Writes the keys in the order of external_server_record.
void write_external(json::Writer& w, const ExternalServer& e) {
    w.begin_object()
        .member("enabled", e.enabled)
        .member("engine", e.engine)
        .member("url", e.url)
        .member("api_key", e.api_key)
        .member("model", e.model)
        .member("context", e.context)
        .end_object();
}

// Opens the voice object and leaves it open, so the two nested sections below are written inside
// it before the final end_object.
void write_voice(json::Writer& w, const VoiceSettings& v) {
    const auto& ss = v.speech_studio;
    const auto& ph = v.phonon;
    w.begin_object()
        .member("enabled", v.enabled)
        .member("auto_load", v.auto_load)
        .member("tts_enabled", v.tts_enabled)
        .member("language", v.language)
        .member("voice", v.voice)
        .member("speed", v.speed);
    // key followed by begin_object nests the section under that name.
    w.key("speech_studio")
        .begin_object()
        .member("enabled", ss.enabled)
        .member("url", ss.url)
        .member("model", ss.model)
        .member("voice", ss.voice)
        .member("auto_speak", ss.auto_speak)
        .end_object();
    w.key("phonon")
        .begin_object()
        .member("enabled", ph.enabled)
        .member("url", ph.url)
        .member("model", ph.model)
        .member("voice", ph.voice)
        .member("lang", ph.lang)
        .end_object();
    w.end_object();
}

// Writes the items in their stored order; normalize_settings has already sorted the skill and tool
// lists.
void write_strings(json::Writer& w, const std::vector<std::string>& items) {
    w.begin_array();
    for (const auto& s : items) w.value(s);
    w.end_array();
}

void write_rag(json::Writer& w, const RagSettings& r) {
    w.begin_object()
        .member("top_k", r.top_k)
        .member("chunk_size", r.chunk_size)
        .member("title_weight", r.title_weight)
        .member("content_weight", r.content_weight)
        .member("source_weight", r.source_weight)
        .member("auto_context", r.auto_context)
        .member("auto_ingest_dir", r.auto_ingest_dir)
        .member("auto_ingest", r.auto_ingest)
        .member("mode", r.mode)
        .member("embedding_model", r.embedding_model)
        .member("vector_search", r.vector_search)
        .end_object();
}

void write_ocr(json::Writer& w, const OcrSettings& o) {
    w.begin_object()
        .member("engine", o.engine)
        .member("languages", o.languages)
        .member("max_pages", o.max_pages)
        .member("dpi", o.dpi)
        .member("timeout_secs", o.timeout_secs)
        .end_object();
}

}  // namespace

// Used for each element of the engine_profiles array, with the keys of engine_profile_record.
void write_engine_profile(json::Writer& w, const EngineProfile& p) {
    w.begin_object()
        .member("id", p.id)
        .member("name", p.name)
        .member("engine", p.engine)
        .member("url", p.url)
        .member("model", p.model)
        .member("context", p.context)
        .end_object();
}

// Shared by write_settings and serialize_model_defaults, so both texts use the same camelCase
// keys.
void write_model_defaults(json::Writer& w, const ModelDefaults& d) {
    w.begin_object()
        .member("minContext", d.min_context)
        .member("guard", d.guard)
        .member("customLimitGb", d.custom_limit_gb)
        .member("jitEnabled", d.jit_enabled)
        .member("jitIdleMinutes", d.jit_idle_minutes)
        .end_object();
}

void write_whmcs_settings(json::Writer& w, const WhmcsSettings& s) {
    w.begin_object()
        .member("url", s.url)
        .member("api", s.api)
        .member("timeout_secs", s.timeout_secs)
        .member("page_size", s.page_size)
        .member("web_mode", s.web_mode)
        .member("web_admin_path", s.web_admin_path)
        .end_object();
}

// Emits the keys in the order of app_settings_record. A field added to the struct needs a line
// here and a table entry there, or it is lost on the next save.
void write_settings(json::Writer& w, const AppSettings& s) {
    w.begin_object()
        .member("schema_version", s.schema_version)
        .member("language", s.language)
        .member("font_size", s.font_size)
        .member("active_model", s.active_model)
        .member("active_runtime", s.active_runtime);
    w.key("external");
    write_external(w, s.external);
    // Each profile is written as an object inside the array, in list order.
    w.key("engine_profiles").begin_array();
    for (const auto& p : s.engine_profiles) write_engine_profile(w, p);
    w.end_array();
    w.member("active_engine_profile", s.active_engine_profile);
    w.key("voice");
    write_voice(w, s.voice);
    w.key("whmcs");
    write_whmcs_settings(w, s.whmcs);
    w.key("enabled_skills");
    write_strings(w, s.enabled_skills);
    w.key("enabled_tools");
    write_strings(w, s.enabled_tools);
    w.member("agent_mode", s.agent_mode).member("agent_system_prompt", s.agent_system_prompt);
    w.key("rag");
    write_rag(w, s.rag);
    w.key("ocr");
    write_ocr(w, s.ocr);
    // The background section has one key and is written inline, with no helper of its own.
    w.key("background").begin_object().member("intensity", s.background.intensity).end_object();
    w.key("model_defaults");
    write_model_defaults(w, s.model_defaults);
    w.key("network")
        .begin_object()
        .member("proxy", s.network.proxy)
        .member("hf_endpoint", s.network.hf_endpoint)
        .end_object();
    w.member("interface_mode", s.interface_mode)
        .member("fallback_policy", s.fallback_policy)
        .member("design", s.design)
        .member("close_to_tray", s.close_to_tray)
        .member("theme_animations", s.theme_animations);
    w.key("user")
        .begin_object()
        .member("login", s.user.login)
        .member("display_name", s.user.display_name)
        .end_object();
    // settings_answer drops the text's last character as the closing brace to append the revision,
    // so nothing may be written after this close.
    w.end_object();
}

// This exact text is what settings_revision hashes and what settings_answer remembers as a base,
// so any change to key order or formatting changes every revision and makes older page copies
// stale.
std::string serialize_settings(const AppSettings& s) {
    json::Writer w;
    write_settings(w, s);
    return w.take();
}

// The model defaults alone, as a standalone JSON object with the same keys they have inside the
// full record.
std::string serialize_model_defaults(const ModelDefaults& d) {
    json::Writer w;
    write_model_defaults(w, d);
    return w.take();
}

}  // namespace kelno::settings
