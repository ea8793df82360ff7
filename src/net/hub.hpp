#pragma once
// Which outbound proxy every outside request uses, and where the model hub
// is. Nothing is cached: each call reads the environment again and, when it
// has to, the signed-in account's settings.

#include <optional>
#include <string>
#include <string_view>

#include "net/settings_source.hpp"

namespace kelno::net {

// The public model hub, the endpoint when nothing else names one.
inline constexpr std::string_view kDefaultHubEndpoint = "https://huggingface.co";

// The user agent of every outside request.
inline constexpr std::string_view kUserAgent = "kelno/" KELNO_VERSION;

// The proxy for outside requests: the first of KELNO_PROXY, HTTPS_PROXY and
// HTTP_PROXY that holds something besides white space, else the settings'
// proxy trimmed, else none. The value is not checked here; building a client
// does that.
std::optional<std::string> proxy_url(const SettingsSource& settings = no_account_settings);

// The hub base URL: KELNO_HF_ENDPOINT when it holds something (the settings
// are then not consulted, even when the value is refused), else the
// settings' endpoint; normalised either way. Never empty, always "http://" or
// "https://", never a trailing "/".
std::string hub_endpoint(const SettingsSource& settings = no_account_settings);

// Trims white space, drops every trailing "/", and keeps the result when it
// begins with "http://" or "https://" (exactly, lower case); anything else
// (nothing left included) gives the default endpoint.
std::string normalize_hub_endpoint(std::string_view value);

// `base` and `path` joined with exactly one "/"; nothing else is changed, so
// a query such as "api/models?limit=1" passes through as it is.
std::string hub_url(std::string_view base, std::string_view path);

}  // namespace kelno::net
