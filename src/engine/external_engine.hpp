#pragma once
// Outside OpenAI-compatible model servers: which one, if any, the settings
// put in place of the local llama-server, and the probe that asks a server
// for its model list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "settings/record.hpp"

namespace kelno {
struct UserPaths;
}

namespace kelno::engine {

struct ExternalEngine {
    bool enabled = true;
    std::string engine;
    std::string url;
    std::string api_key;
    std::string model;
    std::uint32_t context = 0;

    // The model trimmed when not blank, else the address trimmed.
    std::string label() const;
};

// The outside server in use, or none (the local server):
//   1. the active engine profile when its address is not blank, with the
//      key stored for it (empty when none); the section's `enabled` flag
//      does not matter here;
//   2. else the "external" section when it is enabled and has an address,
//      with its own key when not blank, else the key stored under
//      "__current__", else its own (blank) key;
//   3. else none.
// Reads the account's key file; an unreadable one means no stored keys.
std::optional<ExternalEngine> active_external_engine(const UserPaths& paths, const settings::AppSettings& s);

// The string `id` members of the object elements of `data`, in order; every
// other element is skipped.
std::vector<std::string> parse_model_ids(const json::Node& data);

// Asks the server at `url` (trimmed, trailing "/" removed; a final "/v1" is
// kept) for GET <base>/v1/models, directly (no proxy), within 8 seconds, with
// "Authorization: Bearer <key>" only when the trimmed key is not blank.
// Answers the model ids of the reply's `data` array (none when the reply has
// no such array). Errors: "укажите адрес сервера"; "адрес должен начинаться с
// http:// или https://"; "не удалось создать HTTP-клиент: " + cause; "сервер
// не ответил: " + cause; "сервер ответил <code> <reason>: " + the body's first
// 300 characters; "ответ не разобран: " + the JSON reader's reason.
Result<std::vector<std::string>> probe_external_server(std::string_view url, std::string_view api_key);

}  // namespace kelno::engine
