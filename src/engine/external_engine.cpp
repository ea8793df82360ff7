/*
 * Chooses the outside model server from the settings and asks a server for its models over HTTP.
 * active_external_engine reads the active profile or the external section and fills in the key
 * from the account's key store. probe_external_server checks and normalizes the address, sends one
 * GET with a fixed time limit and hands the reply's data array to parse_model_ids. The helpers in
 * the unnamed namespace shorten an error body and reject text that cannot go into a request line
 * or header.
 */
#include "engine/external_engine.hpp"

#include <algorithm>
#include <chrono>

#include "chat/preflight.hpp"
#include "core/paths.hpp"
#include "engine/engine_profiles.hpp"
#include "foundation/utf8.hpp"
#include "net/http_client.hpp"
#include "net/probe.hpp"

namespace kelno::engine {
namespace {

// Serves as both the connect limit and the total limit of the probe's HTTP client.
constexpr std::chrono::seconds kProbeLimit{8};
constexpr std::size_t kBodyChars = 300;

// The first `n` characters of `text` (whole UTF-8 sequences).
std::string first_chars(std::string_view text, std::size_t n) {
    // Steps over one decoded sequence per character, advancing at least one byte even when decode
    // reports size 0. The final min guards against a last sequence whose stated size runs past the
    // end. For "añb" and n = 2, the bytes of a and ñ are kept, 3 bytes in all.
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        i += std::max<std::size_t>(utf8::decode(text, i).size, 1);
    }
    return std::string(text.substr(0, std::min(i, text.size())));
}

// A byte that would end or split a request line or header (C0 controls
// but tab, and DEL): the library would send the text cut or as extra headers.
bool breaks_request(std::string_view text) {
    return std::ranges::any_of(text, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

}  // namespace

std::string ExternalEngine::label() const { return chat::external_engine_label(model, url); }

std::optional<ExternalEngine> active_external_engine(const UserPaths& paths, const settings::AppSettings& s) {
    if (s.active_engine_profile) {
        for (const auto& p : s.engine_profiles) {
            if (p.id != *s.active_engine_profile) continue;
            // A matching profile with a blank address ends the loop through the break and falls
            // through to the external section, instead of returning none.
            if (!utf8::trim(p.url).empty()) {
                return ExternalEngine{true,    p.engine, p.url, engine_key_for(paths, p.id).value_or(""),
                                      p.model, p.context};
            }
            break;
        }
    }
    const auto& e = s.external;
    if (!e.enabled || utf8::trim(e.url).empty()) return std::nullopt;
    std::string key = e.api_key;
    // A blank key in the section is replaced by the one stored under kCurrentKeyId when there is
    // one; otherwise the blank key stays.
    if (utf8::trim(key).empty()) {
        if (auto stored = engine_key_for(paths, kCurrentKeyId)) key = std::move(*stored);
    }
    return ExternalEngine{true, e.engine, e.url, std::move(key), e.model, e.context};
}

std::vector<std::string> parse_model_ids(const json::Node& data) {
    std::vector<std::string> ids;
    if (data.kind != json::Kind::Array) return ids;
    for (const auto& item : data.items) {
        // Non-object elements, and objects whose id is missing or not a string, are skipped; for
        // [{"id":"m1"},3,{"id":7}] the result is ["m1"].
        if (item.kind != json::Kind::Object) continue;
        if (const json::Node* id = item.find("id"); id && id->kind == json::Kind::String)
            ids.push_back(id->str);
    }
    return ids;
}

Result<std::vector<std::string>> probe_external_server(std::string_view url, std::string_view api_key) {
    std::string base(utf8::trim(url));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) return fail("укажите адрес сервера");
    if (!base.starts_with("http://") && !base.starts_with("https://"))
        return fail("адрес должен начинаться с http:// или https://");

    const std::string_view key = utf8::trim(api_key);
    // Both control-character checks run before any client is built, so neither text reaches the
    // HTTP library.
    if (breaks_request(base)) return fail("сервер не ответил: адрес содержит управляющие символы");
    if (breaks_request(key)) return fail("сервер не ответил: ключ содержит управляющие символы");

    net::ClientOptions options;
    options.direct = true;
    options.connect_timeout = kProbeLimit;
    options.total_timeout = kProbeLimit;
    auto client = net::HttpClient::build(std::move(options));
    if (!client) return fail("не удалось создать HTTP-клиент: " + client.error());

    std::vector<net::Header> headers;
    if (!key.empty()) headers.push_back({"Authorization", "Bearer " + std::string(key)});
    auto response = client->get(base + "/v1/models", headers);
    if (!response) return fail("сервер не ответил: " + response.error());
    // Any status outside 200..299 is an error. Its text carries the status and the start of the
    // body, made valid UTF-8 and cut to 300 characters.
    if (response->head.status < 200 || response->head.status > 299) {
        return fail("сервер ответил " + net::status_text(response->head.status) + ": " +
                    first_chars(utf8::lossy(response->body), kBodyChars));
    }
    auto parsed = json::parse(response->body);
    if (!parsed) return fail("ответ не разобран: " + parsed.error());
    // A JSON reply that is not an object, or an object without data, yields an empty list rather
    // than an error.
    if (parsed->kind != json::Kind::Object) return std::vector<std::string>{};
    const json::Node* data = parsed->find("data");
    return data ? parse_model_ids(*data) : std::vector<std::string>{};
}

}  // namespace kelno::engine
