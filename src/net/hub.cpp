/*
 * Resolves the outbound proxy and the hub endpoint, and builds hub URLs from a base and a path.
 * The environment is read first; the settings source is called only when no variable decides.
 */
#include "net/hub.hpp"

#include "foundation/utf8.hpp"
#include "net/env.hpp"

namespace kelno::net {

std::optional<std::string> proxy_url(const SettingsSource& settings) {
    for (const char* name : {"KELNO_PROXY", "HTTPS_PROXY", "HTTP_PROXY"}) {
        if (auto value = env_nonempty(name)) return value;
    }
    // An empty SettingsSource yields no proxy and is never called.
    if (!settings) return std::nullopt;
    const NetworkConfig config = settings();
    // Settings text that is not valid UTF-8 counts as no proxy, not as an error.
    if (!utf8::valid_utf8(config.proxy)) return std::nullopt;
    auto trimmed = utf8::trim(config.proxy);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string hub_endpoint(const SettingsSource& settings) {
    if (auto value = env_nonempty("KELNO_HF_ENDPOINT")) return normalize_hub_endpoint(*value);
    if (!settings) return std::string(kDefaultHubEndpoint);
    return normalize_hub_endpoint(settings().hf_endpoint);
}

std::string normalize_hub_endpoint(std::string_view value) {
    if (!utf8::valid_utf8(value)) return std::string(kDefaultHubEndpoint);
    value = utf8::trim(value);
    while (!value.empty() && value.back() == '/') value.remove_suffix(1);
    if (value.starts_with("http://") || value.starts_with("https://")) return std::string(value);
    return std::string(kDefaultHubEndpoint);
}

std::string hub_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string url(base);
    url += '/';
    url += path;
    return url;
}

}  // namespace kelno::net
