#pragma once
// The reported state of the chat model: the JSON every model command answers
// with, the operations on ModelState, the two ways a status is made (from the
// held server, or for an outside server), and when the model was last used.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "engine/external_engine.hpp"
#include "engine/state.hpp"

namespace kelno {
class AppContext;
}  // namespace kelno

namespace kelno::engine {

// {"running", "recipe", "kv_cache", "context", "tok_s", "verified",
//  "full_gpu", "gpu_layers", "total_layers", "device", "flash_attn",
//  "runtime", "runtime_note", "error", "port"} in this order; an absent value
// as null, tok_s in its shortest form (null when not finite).
std::string model_status_json(const ModelStatus& status);

// A copy of the held status, or the default status when none is held.
ModelStatus snapshot(ModelState& state);

// The held status (the default one when none) with `error` set; every other
// field, `running` too, stays as it was.
void set_error(ModelState& state, std::string error);

// Replaces the held status.
void store_status(ModelState& state, ModelStatus status);

// Drops the held status (engine/stop.hpp has it as clear_model_status).
void clear_status(ModelState& state);

// The held server described: running, the recipe as the launch adjusted it,
// the layer placement the server reported (full_gpu only when both counts
// are known, the total is above 0 and every layer is on the GPU), the
// runtime label and note, the port. "модель не запущена" when none is held.
Result<ModelStatus> status_from_sidecar(SidecarState& state);

// An outside server in use: running, its label as the recipe, its context,
// "внешний сервер" as device and runtime, nothing else.
ModelStatus external_engine_status(const ExternalEngine& engine);

// When the model was last used, for the idle unload. Process-wide: the
// model's requests of whichever account and the unload watcher, which has
// no account of its own, meet here.
struct ModelActivity {
    std::mutex mu;                                   // a request's start against the idle check
    std::atomic<std::uint64_t> last_activity_ms{0};  // Unix time; 0: never
    std::atomic<std::uint64_t> in_flight{0};         // requests running now
};
ModelActivity& model_activity();

// Sets the last activity to now (after a start, so the idle time counts
// from it).
void touch_model_activity();

// A model request (a chat turn, an agent request, a benchmark run): its
// start counts it under the record's mutex and sets the last activity to
// now; its end sets the last activity to now and uncounts it without the
// mutex.
void begin_model_request();
void end_model_request();

// The tray's model item brought in line with the model state (nothing without
// a tray).
void refresh_tray_model_item(AppContext& app);

}  // namespace kelno::engine
