/*
 * Decides, with no GTK call, which addresses a view may load, and wraps a command's answer into
 * the JSON text the page's bridge unwraps. classify_uri compares the address with the configured
 * origin through starts_with_nocase, and reply_envelope quotes error texts through json_string.
 */
#include "shell/policy.hpp"

#include <nlohmann/json.hpp>

#include "core/app_config.hpp"

namespace kelno::shell {
namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::string json_string(std::string_view text) {
    // Produces one quoted JSON string literal with no indentation and no ASCII escaping; invalid
    // UTF-8 bytes are replaced rather than making dump throw.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

UriKind classify_uri(std::string_view uri) {
    const std::string_view origin = app_config::kOrigin;
    if (starts_with_nocase(uri, origin)) {
        const std::string_view rest = uri.substr(origin.size());
        // The origin ends at the path, query or fragment; "kelno://localhost.evil" or
        // "kelno://localhost:8080" is another origin.
        if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
            return UriKind::Own;
        }
        return UriKind::Refused;
    }
    if (starts_with_nocase(uri, "http://") || starts_with_nocase(uri, "https://")) {
        return UriKind::External;
    }
    return UriKind::Refused;
}

std::string reply_envelope(const Result<std::string>& answer) {
    if (!answer) return "{\"ok\":false,\"error\":" + json_string(answer.error()) + "}";
    const std::string& value = *answer;
    if (value.empty()) return "{\"ok\":true,\"value\":null}";
    if (!nlohmann::json::accept(value)) {
        return "{\"ok\":false,\"error\":" + json_string("the command answered with malformed JSON") + "}";
    }
    return "{\"ok\":true,\"value\":" + value + "}";
}

}  // namespace kelno::shell
