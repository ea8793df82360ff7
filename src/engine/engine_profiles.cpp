/*
 * Keeps the saved outside servers in the settings record and their API keys in a separate
 * protected per-account file that maps profile id to key. load_engine_keys decodes that file and
 * save_engine_keys rewrites it read-modify-write; the command functions make their settings change
 * inside settings::update_settings and answer with engine_profiles_view_json of the record that
 * update returns. normalize_engine_url runs addresses through libcurl's URL parser to reject or
 * canonicalize them before a profile stores one. Key writes in engine_profile_save and
 * engine_key_save happen inside the update callback, before the record is stored.
 */
#include "engine/engine_profiles.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/account_scope.hpp"
#include "core/paths.hpp"
#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "platform/protected_file.hpp"
#include "settings/normalize.hpp"
#include "settings/store.hpp"

namespace kelno::engine {
namespace {

constexpr std::string_view kKeyFile = "engine-keys.dpapi";

// Reads and writes pass the same purpose and owner account, tying the file to paths.owner.
platform::ProtectedUse key_use(const UserPaths& paths) {
    return platform::ProtectedUse{.purpose = "engine-keys", .account = paths.owner};
}

// std::map iterates in byte order of ids, which gives the file its sorted members.
std::string keys_text(const std::map<std::string, std::string>& keys) {
    json::Writer w;
    w.begin_object();
    for (const auto& [id, key] : keys) w.member(id, key);
    w.end_object();
    return w.take();
}

// A whitespace-only value counts as no key, matching engine_key_for.
bool has_key(const std::map<std::string, std::string>& keys, const std::string& id) {
    const auto it = keys.find(id);
    return it != keys.end() && !utf8::trim(it->second).empty();
}

// ---- the address -------------------------------------------------------------

struct UrlDeleter {
    // Frees the parser handle on every return path of normalize_engine_url, early failures
    // included.
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed address; none when the address has none.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    // Any error code, including one for a part the address lacks, becomes none; the
    // libcurl-allocated text is freed once copied.
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string value(out);
    curl_free(out);
    return value;
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const utf8::CodePoint cp = utf8::decode(text, i);
        if (cp.value < 0x20 || (cp.value >= 0x7F && cp.value <= 0x9F)) return true;
        // Advancing at least one byte keeps the loop moving even if decode reports a size of 0.
        i += std::max<std::size_t>(cp.size, 1);
    }
    return false;
}

}  // namespace

std::map<std::string, std::string> load_engine_keys(const UserPaths& paths) {
    auto bytes = platform::read_protected_file(paths.profile_dir / kKeyFile, key_use(paths));
    if (!bytes || !*bytes) return {};
    auto parsed = json::parse(**bytes);
    if (!parsed || parsed->kind != json::Kind::Object) return {};
    std::map<std::string, std::string> keys;
    for (std::size_t i = 0; i < parsed->keys.size(); ++i) {
        // One non-string value discards the whole map: {"a":"k","b":1} loads as empty, not as
        // {"a":"k"}.
        if (parsed->items[i].kind != json::Kind::String) return {};
        // If a name appears twice, the later value wins.
        keys.insert_or_assign(parsed->keys[i], parsed->items[i].str);
    }
    return keys;
}

std::optional<std::string> engine_key_for(const UserPaths& paths, std::string_view id) {
    auto keys = load_engine_keys(paths);
    const auto it = keys.find(std::string(id));
    if (it == keys.end() || utf8::trim(it->second).empty()) return std::nullopt;
    // The value is returned as stored, untrimmed; only the blank test trims.
    return it->second;
}

Status save_engine_keys(const UserPaths& paths, std::string_view id, const std::optional<std::string>& key) {
    auto keys = load_engine_keys(paths);
    // None and blank both give an empty view, so either removes the id.
    const std::string_view trimmed = key ? utf8::trim(*key) : std::string_view();
    if (!trimmed.empty())
        keys.insert_or_assign(std::string(id), std::string(trimmed));
    else
        keys.erase(std::string(id));
    const auto file = paths.profile_dir / kKeyFile;
    // Removing the last key deletes the file instead of writing "{}".
    if (keys.empty()) return platform::delete_protected_file(file);
    return platform::write_protected_file(file, keys_text(keys), key_use(paths));
}

std::string new_engine_profile_id() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock before 1970 gives a negative count, clamped so the id is "engine-0".
    return "engine-" + std::to_string(ms < 0 ? 0 : ms);
}

Result<std::string> normalize_engine_url(std::string_view text) {
    // Runs on the raw text before parsing, so this error wins over every parser error.
    if (has_control_character(text)) return fail("адрес содержит управляющие символы");
    Url url(curl_url());
    if (!url) return fail("неверный адрес: недостаточно памяти");
    const std::string owned(text);
    if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK)
        return fail("неверный адрес: " + std::string(curl_url_strerror(rc)));
    if (!url_part(url.get(), CURLUPART_USER).value_or("").empty() ||
        !url_part(url.get(), CURLUPART_PASSWORD).value_or("").empty())
        return fail("адрес не должен содержать логин или пароль");
    // The parser forgets an empty fragment, so its marker is looked for too
    // (a parsed address without user info has "?" and "#" only as markers).
    if (url_part(url.get(), CURLUPART_QUERY) || url_part(url.get(), CURLUPART_FRAGMENT) ||
        owned.find_first_of("?#") != std::string::npos)
        return fail("адрес не должен содержать query или fragment");
    const std::string scheme = settings::lower_ascii(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
    if (scheme != "http" && scheme != "https") return fail("адрес должен начинаться с http:// или https://");

    std::string path = url_part(url.get(), CURLUPART_PATH).value_or("");
    while (!path.empty() && path.back() == '/') path.pop_back();
    // Trace: "/api/v1/" loses its slashes to "/api/v1", then its "/v1" to "/api"; "/v1/v1" keeps
    // one "/v1", and "/v1" alone ends as "/".
    if (path.ends_with("/v1")) path.resize(path.size() - 3);
    if (path.empty()) path = "/";
    const std::string host = settings::lower_ascii(url_part(url.get(), CURLUPART_HOST).value_or(""));
    const bool default_port = !url_part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
    if (curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
        (default_port && curl_url_set(url.get(), CURLUPART_PORT, nullptr, 0) != CURLUE_OK))
        return fail("неверный адрес: " + owned);
    std::string out = url_part(url.get(), CURLUPART_URL).value_or("");
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

std::string engine_profiles_view_json(const UserPaths& paths, const settings::AppSettings& s) {
    const auto keys = load_engine_keys(paths);
    json::Writer w;
    w.begin_object().key("profiles").begin_array();
    for (const auto& p : s.engine_profiles) {
        w.begin_object().key("profile");
        settings::write_engine_profile(w, p);
        w.member("has_key", has_key(keys, p.id)).end_object();
    }
    w.end_array().member("active", s.active_engine_profile);
    // True when the active profile has a key or when "__current__" has one, so a "__current__" key
    // counts even while the active profile has none.
    const bool current = (s.active_engine_profile && has_key(keys, *s.active_engine_profile)) ||
                         has_key(keys, std::string(kCurrentKeyId));
    w.member("current_key", current).end_object();
    return w.take();
}

Result<std::string> engine_profiles_get(AccountScope& scope) {
    KELNO_ASSIGN_OR_RETURN(const settings::AppSettings s, settings::load_settings(scope));
    return engine_profiles_view_json(scope.paths(), s);
}

Result<std::string> engine_profile_save(AccountScope& scope, std::string_view name,
                                        const std::optional<std::string>& api_key) {
    const std::string trimmed_name(utf8::trim(name));
    if (trimmed_name.empty()) return fail("укажите имя профиля");
    const UserPaths& paths = scope.paths();
    auto stored = settings::update_settings(scope, [&](settings::AppSettings& s) -> Status {
        const std::string_view url = utf8::trim(s.external.url);
        if (!s.external.enabled || url.empty()) return fail("сначала настройте и включите внешний сервер");
        KELNO_ASSIGN_OR_RETURN(std::string normalized, normalize_engine_url(url));
        const auto same_name = std::ranges::find_if(s.engine_profiles, [&](const settings::EngineProfile& p) {
            return settings::lower_ascii(p.name) == settings::lower_ascii(trimmed_name);
        });
        // Reusing the id of a same-named profile means saving "Home" over "home" replaces that
        // profile and keeps its key.
        const std::string id = same_name != s.engine_profiles.end() ? same_name->id : new_engine_profile_id();
        // A given non-blank key is stored for the id; otherwise a profile with no key yet gets a
        // copy of the "__current__" key, and one that already has a key keeps it.
        if (api_key && !utf8::trim(*api_key).empty()) {
            KELNO_TRY(save_engine_keys(paths, id, api_key));
        } else if (!engine_key_for(paths, id)) {
            // The key of the directly configured server moves along into
            // a new profile; "__current__" keeps its copy.
            if (auto current = engine_key_for(paths, kCurrentKeyId))
                KELNO_TRY(save_engine_keys(paths, id, current));
        }
        settings::EngineProfile profile{
            .id = id,
            .name = trimmed_name,
            .engine = settings::lower_ascii(utf8::trim(s.external.engine)),
            .url = std::move(normalized),
            .model = std::string(utf8::trim(s.external.model)),
            .context = s.external.context == 0 ? 1 : s.external.context,
        };
        // The section takes the profile's cleaned-up forms of the same server
        // (as applying the profile would), so the settings keep it active.
        s.external.engine = profile.engine;
        s.external.url = profile.url;
        s.external.model = profile.model;
        // Erasing every entry with the id and appending puts a re-saved profile at the end of the
        // list.
        std::erase_if(s.engine_profiles, [&](const settings::EngineProfile& p) { return p.id == id; });
        s.engine_profiles.push_back(std::move(profile));
        s.active_engine_profile = id;
        // The section's plain key is cleared since keys are kept only in the key file.
        s.external.api_key.clear();
        return {};
    });
    // A failed update returns its error as the command's error text.
    if (!stored) return fail(std::move(stored.error()));
    return engine_profiles_view_json(paths, *stored);
}

Result<std::string> engine_profile_apply(AccountScope& scope, std::string_view id) {
    auto stored = settings::update_settings(scope, [&](settings::AppSettings& s) -> Status {
        const auto it = std::ranges::find(s.engine_profiles, id, &settings::EngineProfile::id);
        if (it == s.engine_profiles.end()) return fail("профиль не найден");
        // The whole section is replaced, with an empty api_key and enabled forced on.
        s.external = settings::ExternalServer{
            .enabled = true,
            .engine = it->engine,
            .url = it->url,
            .api_key = {},
            .model = it->model,
            .context = it->context == 0 ? 1 : it->context,
        };
        s.active_engine_profile = it->id;
        return {};
    });
    if (!stored) return fail(std::move(stored.error()));
    return engine_profiles_view_json(scope.paths(), *stored);
}

Result<std::string> engine_profile_delete(AccountScope& scope, std::string_view id) {
    auto stored = settings::update_settings(scope, [&](settings::AppSettings& s) -> Status {
        std::erase_if(s.engine_profiles, [&](const settings::EngineProfile& p) { return p.id == id; });
        if (s.active_engine_profile == id) s.active_engine_profile.reset();
        // A key that cannot be removed does not keep the profile.
        (void)save_engine_keys(scope.paths(), id, std::nullopt);
        return {};
    });
    if (!stored) return fail(std::move(stored.error()));
    return engine_profiles_view_json(scope.paths(), *stored);
}

Result<std::string> engine_key_save(AccountScope& scope, const std::optional<std::string>& api_key) {
    auto stored = settings::update_settings(scope, [&](settings::AppSettings& s) -> Status {
        // With no active profile the key goes to "__current__", the slot of the directly
        // configured server.
        const std::string target = s.active_engine_profile.value_or(std::string(kCurrentKeyId));
        KELNO_TRY(save_engine_keys(scope.paths(), target, api_key));
        s.external.api_key.clear();
        return {};
    });
    if (!stored) return fail(std::move(stored.error()));
    return engine_profiles_view_json(scope.paths(), *stored);
}

}  // namespace kelno::engine
