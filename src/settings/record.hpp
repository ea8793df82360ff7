#pragma once
// The settings record of one account and its sections.
//
// The record has one JSON form: the stored row, the answer of the settings
// commands, the "settings" member of a backup and what the page sends back
// all use it. Each record type is described once by a field table (see
// lib/json.hpp); the same tables read the stored text and the page's value,
// so the two readers cannot drift apart. Reading never repairs values: that
// is normalize_settings (settings/normalize.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace kelno::settings {

// Base address of the public model hub API (the default of network.hf_endpoint).
inline constexpr std::string_view kDefaultHubEndpoint = "https://huggingface.co";

// The outside OpenAI-compatible model server configured directly.
struct ExternalServer {
    bool enabled = false;
    std::string engine;
    std::string url;
    std::string api_key;  // kept in a protected file, never in the settings database
    std::string model;
    std::uint32_t context = 0;  // tokens; 0: not set

    bool operator==(const ExternalServer&) const = default;
};

// A saved outside server (its key lives with the engine keys, not here).
struct EngineProfile {
    std::string id;
    std::string name;
    std::string engine;
    std::string url;
    std::string model;
    std::uint32_t context = 0;

    bool operator==(const EngineProfile&) const = default;
};

struct SpeechStudioSettings {
    bool enabled = false;
    std::string url = "http://127.0.0.1:8797";
    std::string model = "higgs";
    std::optional<std::string> voice;
    bool auto_speak = false;

    bool operator==(const SpeechStudioSettings&) const = default;
};

struct PhononSettings {
    bool enabled = false;
    std::string url = "http://127.0.0.1:8798";
    std::string model = "hf://gradium/phonon-31m-en";
    std::optional<std::string> voice = "Easton";  // a present section without "voice" reads as none
    std::string lang = "en";

    bool operator==(const PhononSettings&) const = default;
};

struct VoiceSettings {
    bool enabled = false;
    bool auto_load = false;
    bool tts_enabled = false;
    std::string language = "ru";
    std::optional<std::string> voice;
    float speed = 1.0f;
    SpeechStudioSettings speech_studio;
    PhononSettings phonon;

    bool operator==(const VoiceSettings&) const = default;
};

// Where the billing system is; its credentials are kept elsewhere.
struct WhmcsSettings {
    std::string url;
    std::string api = "legacy";
    std::uint32_t timeout_secs = 30;
    std::uint32_t page_size = 25;
    bool web_mode = false;
    std::string web_admin_path = "/admin/";

    bool operator==(const WhmcsSettings&) const = default;
};

struct RagSettings {
    std::size_t top_k = 6;
    std::size_t chunk_size = 1000;
    double title_weight = 2.0;
    double content_weight = 1.0;
    double source_weight = 0.5;
    bool auto_context = true;
    std::string auto_ingest_dir;
    bool auto_ingest = false;
    std::string mode = "balanced";
    std::string embedding_model = "light";
    bool vector_search = true;

    bool operator==(const RagSettings&) const = default;
};

struct OcrSettings {
    std::string engine = "auto";
    std::string languages = "rus+eng";
    std::uint32_t max_pages = 20;
    std::uint32_t dpi = 300;
    std::uint64_t timeout_secs = 120;

    bool operator==(const OcrSettings&) const = default;
};

struct BackgroundSettings {
    std::string intensity = "normal";  // "quiet", "normal" or "max" (settings/intensity.hpp)

    bool operator==(const BackgroundSettings&) const = default;
};

// JSON keys are camelCase: minContext, guard, customLimitGb, jitEnabled, jitIdleMinutes.
struct ModelDefaults {
    std::uint32_t min_context = 16384;
    std::string guard = "balanced";
    float custom_limit_gb = 8.0f;
    bool jit_enabled = true;
    std::uint32_t jit_idle_minutes = 60;

    bool operator==(const ModelDefaults&) const = default;
};

struct NetworkSettings {
    std::string proxy;  // its password is kept in a protected file, never in the settings database
    std::string hf_endpoint = std::string(kDefaultHubEndpoint);

    bool operator==(const NetworkSettings&) const = default;
};

// A proxy URL split around the password of its user information, read as
// the HTTP client reads the URL: the user information ends at the last "@"
// before the first "/", "?" or "#" after the scheme, and the password is
// what follows its first ":".
//   "http://alice:s3cret@proxy:3128" -> {"http://alice@proxy:3128", "s3cret"}
// A URL without user information, or with an empty password, comes back
// whole with no password. join_proxy_password(split.url, split.password)
// gives the URL back exactly.
struct SplitProxy {
    std::string url;
    std::string password;
};
SplitProxy split_proxy_password(std::string_view url);

// Puts a password back into the user information of `url`. An empty
// password, a URL without user information, or one whose user information
// already has a ":", leaves the URL as it is.
std::string join_proxy_password(std::string_view url, std::string_view password);

struct UserProfile {
    std::string login;
    std::string display_name;

    bool operator==(const UserProfile&) const = default;
};

// The account's settings. A default-constructed record is the default record.
struct AppSettings {
    std::uint32_t schema_version = 1;
    std::string language = "ru";
    std::uint32_t font_size = 14;
    std::optional<std::string> active_model;
    std::optional<std::string> active_runtime;
    ExternalServer external;
    std::vector<EngineProfile> engine_profiles;
    std::optional<std::string> active_engine_profile;
    VoiceSettings voice;
    WhmcsSettings whmcs;
    std::vector<std::string> enabled_skills;
    std::vector<std::string> enabled_tools;
    std::string agent_mode = "build";
    std::string agent_system_prompt;
    RagSettings rag;
    OcrSettings ocr;
    BackgroundSettings background;
    ModelDefaults model_defaults;
    NetworkSettings network;
    std::string interface_mode = "novice";
    std::string fallback_policy = "cuda-vulkan-cpu";
    std::string design = "dark";
    bool close_to_tray = false;
    bool theme_animations = true;
    UserProfile user;

    bool operator==(const AppSettings&) const = default;
};

// ---- Field tables ------------------------------------------------------------
// Read with json::read_text (stored text, backups) or json::read_value (the
// page's argument); CallArgs::get(name, table) frames argument errors.

const json::Record<AppSettings>& app_settings_record();
const json::Record<ExternalServer>& external_server_record();
const json::Record<EngineProfile>& engine_profile_record();
const json::Record<VoiceSettings>& voice_settings_record();
const json::Record<SpeechStudioSettings>& speech_studio_record();
const json::Record<PhononSettings>& phonon_record();
const json::Record<WhmcsSettings>& whmcs_settings_record();
const json::Record<RagSettings>& rag_settings_record();
const json::Record<OcrSettings>& ocr_settings_record();
const json::Record<BackgroundSettings>& background_settings_record();
const json::Record<ModelDefaults>& model_defaults_record();
const json::Record<NetworkSettings>& network_settings_record();
const json::Record<UserProfile>& user_profile_record();

// The stored text of a record (a JSON object; errors end with the position).
Result<AppSettings> parse_settings(std::string_view text);

// ---- Writing -----------------------------------------------------------------
// Every field in declaration order, nothing left out; the writer's style
// (compact or pretty) decides the layout.

void write_settings(json::Writer& w, const AppSettings& s);
void write_engine_profile(json::Writer& w, const EngineProfile& p);
void write_model_defaults(json::Writer& w, const ModelDefaults& d);
void write_whmcs_settings(json::Writer& w, const WhmcsSettings& s);

// The compact JSON text of the record: the stored row and the commands' answer.
std::string serialize_settings(const AppSettings& s);
// The compact JSON object of the model-defaults section.
std::string serialize_model_defaults(const ModelDefaults& d);

}  // namespace kelno::settings
