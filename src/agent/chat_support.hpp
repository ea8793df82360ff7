#pragma once
// What a model turn needs of the agent's helpers, shared by the chat turn
// and the agent's own turns: where the model is reached, the model's
// launch settings, the sampling values and how they go into a request, the
// counting of model use for the idle unload, request ids, the merging of
// streamed tool calls and the short previews of long texts.

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/external_engine.hpp"
#include "engine/model_state.hpp"
#include "foundation/result.hpp"
#include "model_configs/model_config.hpp"

namespace kelno {
class AccountScope;
class AppContext;
}  // namespace kelno

namespace kelno::json {
class Writer;
}  // namespace kelno::json

namespace kelno::agent {

// ---- Where the model is reached ----------------------------------------------

// The local llama.cpp server: its base address "http://127.0.0.1:<port>" and
// the key every request to it carries.
struct LocalEndpoint {
    std::string base;
    std::string api_key;
};

// The local server, or the outside server in use instead of it.
using ModelEndpoint = std::variant<LocalEndpoint, engine::ExternalEngine>;

// The outside server the settings put in use (engine/external_engine.hpp),
// else the held local server; "модель не запущена" when neither.
Result<ModelEndpoint> model_endpoint(AppContext& app, AccountScope& scope, const settings::AppSettings& s);

// The launch settings (model_config_for) of the settings' active model; none
// when no model is active or it has none.
std::optional<model_configs::ModelConfig> active_model_config(AccountScope& scope,
                                                              const settings::AppSettings& s);

// ---- Context blocks ------------------------------------------------------------

// Placeholder until the local retrieval store is built: the block of
// fragments found for `query` is always none.
std::optional<std::string> rag_fragments_block(AccountScope& scope, std::string_view query);

// ---- Sampling --------------------------------------------------------------------

struct SamplingValues {
    float temperature = 0.3F;
    float top_p = 0.9F;
    std::uint32_t top_k = 40;
    float repeat_penalty = 1.1F;
};

// Succeeds when 0 ≤ temperature ≤ 2, 0 ≤ top_p ≤ 1, 1 ≤ top_k ≤ 200 and
// 1 ≤ repeat_penalty ≤ 2 (NaN is outside every range); otherwise the first
// failed check: "temperature <v> вне 0…2", "top_p <v> вне 0…1",
// "top_k <v> вне 1…200" or "repeat_penalty <v> вне 1…2, при значении меньше
// 1 модель начнёт избегать повторов и потеряет связность" (<v> the value in
// its shortest decimal form, without exponent: 3, 0.5, NaN, inf).
Status validate_sampling(const SamplingValues& values);

// Writes the members "temperature", "top_p", "repeat_penalty" (each widened
// to double precision, null when not finite: 0.3 goes out as
// 0.30000001192092896) and "top_k" into the object `body` is writing.
void apply_sampling(json::Writer& body, const SamplingValues& values);

// For an outside server: "model" (its model trimmed, when not blank) and
// "template_vars" {"enable_thinking": false}; nothing for the local server.
void apply_model_and_template_vars(const ModelEndpoint& endpoint, json::Writer& body);

// ---- Streamed answers -------------------------------------------------------------

// `text` when it has at most 400 characters (code points), else its first
// 400 and "…".
std::string preview_text(std::string_view text);

// `accumulated` (anything but an array counts as empty) with each element of
// the `delta` array merged into the element at its "index" (0 when absent;
// missing elements are filled with empty objects up to it):
// "function.name" replaces the stored name, "function.arguments" is appended
// to the stored arguments.
nlohmann::json merge_tool_call_deltas(nlohmann::json accumulated, const nlohmann::json& delta);

// Sends `event` with {"request_id": id, "delta": text} to every window.
void emit_stream_chunk(AppContext& app, std::string_view event, std::uint64_t request_id,
                       std::string_view text);

// ---- Model use and request ids -------------------------------------------------------

// One model request as the idle unload sees it (engine::ModelActivity): the
// start counts it under the record's mutex and sets the last activity to
// now; the end, however the request ends, sets the last activity to now and
// uncounts it without the mutex.
class ModelActivityGuard {
public:
    ModelActivityGuard() { engine::begin_model_request(); }
    ~ModelActivityGuard() { engine::end_model_request(); }
    ModelActivityGuard(const ModelActivityGuard&) = delete;
    ModelActivityGuard& operator=(const ModelActivityGuard&) = delete;
};

// The source of request ids of chat turns and agent requests, starting at 1.
// Process-wide because the ids of every account's turns and of the agent
// come from one sequence; a turn takes its id with fetch_add(1).
std::atomic<std::uint64_t>& request_counter();

}  // namespace kelno::agent
