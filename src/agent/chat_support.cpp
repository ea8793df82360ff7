/*
 * Helpers a model turn shares: choosing the model endpoint (the settings' outside server first,
 * else the running local server on loopback), checking sampling values and writing them with any
 * outside-server extras into a JSON request body, cutting long texts to previews, merging streamed
 * tool-call fragments by index, sending stream chunks to windows and a process-wide request-id
 * counter.
 */
#include "agent/chat_support.hpp"

#include <charconv>
#include <cmath>

#include "core/account_scope.hpp"
#include "core/app_context.hpp"
#include "engine/model_state.hpp"
#include "engine/sidecar.hpp"
#include "engine/state.hpp"
#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "settings/store.hpp"

namespace kelno::agent {
namespace {

constexpr std::size_t kPreviewChars = 400;

// A float as a message shows it: the shortest decimal that reads back as the
// same value, never with an exponent.
std::string number_text(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    // With a format but no precision, to_chars writes the shortest digits that round-trip, so 0.5F
    // gives "0.5" and 3.0F gives "3"; the largest finite float needs 39 digits in fixed form,
    // within the 64-byte buffer.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

// Both bounds are inclusive, so a temperature of exactly 2 passes.
bool within(float v, float lo, float hi) { return v >= lo && v <= hi; }  // false for NaN

}  // namespace

Result<ModelEndpoint> model_endpoint(AppContext& app, AccountScope& scope, const settings::AppSettings& s) {
    // An outside server in the settings wins even when the local server is also running.
    if (auto outside = engine::active_external_engine(scope.paths(), s))
        return ModelEndpoint(std::move(*outside));
    // The port and key come from the sidecar state; the key is moved out of that local copy.
    auto local = engine::sidecar_endpoint(app.state<engine::SidecarState>());
    if (!local) return fail("модель не запущена");
    return ModelEndpoint(
        LocalEndpoint{"http://127.0.0.1:" + std::to_string(local->port), std::move(local->api_key)});
}

std::optional<model_configs::ModelConfig> active_model_config(AccountScope& scope,
                                                              const settings::AppSettings& s) {
    // With no active model, no config lookup is done.
    if (!s.active_model) return std::nullopt;
    return model_configs::model_config_for(scope, *s.active_model);
}

std::optional<std::string> rag_fragments_block(AccountScope&, std::string_view) { return std::nullopt; }

Status validate_sampling(const SamplingValues& v) {
    // Checks run in this order and stop at the first failure: temperature 3 with top_k 0 reports
    // only the temperature.
    if (!within(v.temperature, 0.0F, 2.0F))
        return fail("temperature " + number_text(v.temperature) + " вне 0…2");
    if (!within(v.top_p, 0.0F, 1.0F)) return fail("top_p " + number_text(v.top_p) + " вне 0…1");
    // top_k is unsigned, so only 0 or values above 200 fail here.
    if (v.top_k < 1 || v.top_k > 200) return fail("top_k " + std::to_string(v.top_k) + " вне 1…200");
    if (!within(v.repeat_penalty, 1.0F, 2.0F)) {
        return fail("repeat_penalty " + number_text(v.repeat_penalty) +
                    " вне 1…2, при значении меньше 1 модель начнёт избегать повторов и потеряет связность");
    }
    return {};
}

void apply_sampling(json::Writer& body, const SamplingValues& v) {
    // Writes members only, so the caller must already have begun the body object.
    body.member("temperature", static_cast<double>(v.temperature))
        .member("top_p", static_cast<double>(v.top_p))
        .member("repeat_penalty", static_cast<double>(v.repeat_penalty))
        .member("top_k", v.top_k);
}

void apply_model_and_template_vars(const ModelEndpoint& endpoint, json::Writer& body) {
    const auto* outside = std::get_if<engine::ExternalEngine>(&endpoint);
    if (outside == nullptr) return;
    const std::string_view model = utf8::trim(outside->model);
    // A model that is blank after trimming leaves out "model", but "template_vars" is still
    // written.
    if (!model.empty()) body.member("model", model);
    body.key("template_vars").begin_object().member("enable_thinking", false).end_object();
}

std::string preview_text(std::string_view text) {
    std::size_t at = 0;
    // `at` is a byte offset advanced by each decoded code point's size; exactly 400 code points
    // end the loop with `at` at the end and return the text unchanged, while a 401st makes count
    // reach 400 first and cuts there.
    for (std::size_t count = 0; at < text.size(); ++count) {
        if (count == kPreviewChars) return std::string(text.substr(0, at)) + "…";
        at += utf8::decode(text, at).size;
    }
    return std::string(text);
}

nlohmann::json merge_tool_call_deltas(nlohmann::json accumulated, const nlohmann::json& delta) {
    if (!accumulated.is_array()) accumulated = nlohmann::json::array();
    if (!delta.is_array()) return accumulated;
    for (const auto& part : delta) {
        std::size_t index = 0;
        if (part.is_object()) {
            const auto found = part.find("index");
            // Only an unsigned number counts; a negative or fractional index falls back to 0.
            if (found != part.end() && found->is_number_unsigned()) index = found->get<std::size_t>();
        }
        while (accumulated.size() <= index) accumulated.push_back(nlohmann::json::object());
        if (!part.is_object()) continue;
        const auto function = part.find("function");
        if (function == part.end() || !function->is_object()) continue;
        nlohmann::json& slot = accumulated[index];
        // An earlier non-object element at this index is replaced by an object.
        if (!slot.is_object()) slot = nlohmann::json::object();
        if (!slot["function"].is_object()) slot["function"] = nlohmann::json::object();
        nlohmann::json& stored = slot["function"];
        if (const auto name = function->find("name"); name != function->end() && name->is_string()) {
            stored["name"] = *name;
        }
        if (const auto args = function->find("arguments"); args != function->end() && args->is_string()) {
            // Arguments arrive in pieces: "{\"a" then "\":1}" join into "{\"a\":1}"; a stored
            // non-string counts as empty.
            std::string joined = stored.contains("arguments") && stored["arguments"].is_string()
                                     ? stored["arguments"].get<std::string>()
                                     : std::string();
            joined += args->get<std::string>();
            stored["arguments"] = std::move(joined);
        }
    }
    return accumulated;
}

void emit_stream_chunk(AppContext& app, std::string_view event, std::uint64_t request_id,
                       std::string_view text) {
    json::Writer w;
    w.begin_object().member("request_id", request_id).member("delta", text).end_object();
    app.emit(event, w.take());
}

std::atomic<std::uint64_t>& request_counter() {
    // A function-local static is initialised once, thread-safely, on first call.
    static std::atomic<std::uint64_t> counter{1};
    return counter;
}

}  // namespace kelno::agent
