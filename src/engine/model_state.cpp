/*
 * Holds the chat model's reported status in ModelState behind its mutex, plus a process-wide
 * record of when the model was last used. A status is built from the held SidecarProcess under
 * SidecarState's mutex or for an external engine. It is then written through store_status or
 * set_error, read through snapshot, and serialized by model_status_json.
 */
#include "engine/model_state.hpp"

#include <chrono>

#include "core/app_context.hpp"
#include "engine/sidecar.hpp"
#include "foundation/json.hpp"

namespace kelno::engine {
namespace {

constexpr std::string_view kExternalServer = "внешний сервер";

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock reading before the epoch gives 0, which the activity record reads as never.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

std::string model_status_json(const ModelStatus& s) {
    json::Writer w;
    w.begin_object();
    w.member("running", s.running);
    w.member("recipe", s.recipe);
    w.member("kv_cache", s.kv_cache);
    w.member("context", s.context);
    w.member("tok_s", s.tok_s);
    w.member("verified", s.verified);
    w.member("full_gpu", s.full_gpu);
    w.member("gpu_layers", s.gpu_layers);
    w.member("total_layers", s.total_layers);
    w.member("device", s.device);
    w.member("flash_attn", s.flash_attn);
    w.member("runtime", s.runtime);
    w.member("runtime_note", s.runtime_note);
    w.member("error", s.error);
    w.member("port", s.port);
    w.end_object();
    return w.take();
}

ModelStatus snapshot(ModelState& state) {
    std::lock_guard lock(state.mu);
    return state.status.value_or(ModelStatus{});
}

void set_error(ModelState& state, std::string error) {
    std::lock_guard lock(state.mu);
    // With no status held, the result is a default status carrying only the error.
    ModelStatus status = state.status.value_or(ModelStatus{});
    status.error = std::move(error);
    state.status = std::move(status);
}

void store_status(ModelState& state, ModelStatus status) {
    std::lock_guard lock(state.mu);
    state.status = std::move(status);
}

void clear_status(ModelState& state) {
    std::lock_guard lock(state.mu);
    state.status.reset();
}

Result<ModelStatus> status_from_sidecar(SidecarState& state) {
    std::lock_guard lock(state.mu);
    if (!state.process) return fail("модель не запущена");
    const SidecarProcess& p = *state.process;
    ModelStatus s;
    s.running = true;
    s.recipe = p.recipe.name;
    s.kv_cache = p.recipe.kv_cache;
    s.context = p.recipe.context;
    s.tok_s = p.recipe.tok_s;
    s.verified = p.recipe.verified;
    s.gpu_layers = p.offload.gpu_layers;
    s.total_layers = p.offload.total_layers;
    // With 33 of 33 layers on the GPU this is true; with 20 of 33, or with either count unknown or
    // a total of 0, it is false.
    s.full_gpu = s.gpu_layers && s.total_layers && *s.total_layers > 0 && *s.gpu_layers >= *s.total_layers;
    s.device = p.offload.device;
    s.flash_attn = p.offload.flash_attn;
    s.runtime = p.runtime;
    s.runtime_note = p.runtime_note;
    s.port = p.port;
    return s;
}

ModelStatus external_engine_status(const ExternalEngine& engine) {
    ModelStatus s;
    s.running = true;
    s.recipe = engine.label();
    s.context = engine.context;
    s.device = std::string(kExternalServer);
    s.runtime = std::string(kExternalServer);
    return s;
}

ModelActivity& model_activity() {
    // This function-local static is built on first use and shared by every account and the unload
    // watcher.
    static ModelActivity activity;
    return activity;
}

void touch_model_activity() {
    ModelActivity& a = model_activity();
    std::lock_guard lock(a.mu);
    a.last_activity_ms.store(now_ms());
}

void begin_model_request() {
    ModelActivity& a = model_activity();
    // Holding mu means an idle check under the same mutex sees either none of this request or both
    // its count and its fresh time.
    std::lock_guard lock(a.mu);
    a.in_flight.fetch_add(1);
    a.last_activity_ms.store(now_ms());
}

void end_model_request() {
    ModelActivity& a = model_activity();
    // The time is stored before the decrement, so once in_flight reaches 0 the last activity
    // already holds the end time.
    a.last_activity_ms.store(now_ms());
    a.in_flight.fetch_sub(1);
}

void refresh_tray_model_item(AppContext& app) {
    // tray is loaded atomically; with no hooks or no refresh callback nothing happens.
    const ModelTrayHooks* hooks = app.state<ModelState>().tray.load();
    if (hooks != nullptr && hooks->refresh != nullptr) hooks->refresh(app);
}

}  // namespace kelno::engine
