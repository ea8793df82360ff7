#pragma once
// Managed state of the local chat model: the server child process and the
// model's status. Each has its own lock and no code holds both at once: a
// start stores the process first and the status after it, a stop removes the
// process first and clears the status after it, and the status command
// reconciles the two (engine/model_commands.hpp).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelno {
class AppContext;
}  // namespace kelno

namespace kelno::engine {

class SidecarProcess;  // the running llama.cpp chat server (engine/sidecar.hpp)

// Every time limit and log scan of a server's start and life, in one place;
// tests shorten them.
struct ServerLimits {
    std::chrono::milliseconds load_wait{300'000};      // for "model loaded"
    std::chrono::milliseconds listen_wait{60'000};     // then for "listening on"
    std::chrono::milliseconds poll{200};               // between looks at the log
    std::chrono::milliseconds ready_request{120'000};  // the whole readiness request
    std::chrono::milliseconds device_listing{20'000};  // "--list-devices", then cut off
    // After a server ended, how long its last lines may take to arrive.
    std::chrono::milliseconds output_drain{1'000};
    std::size_t timeout_lines = 15;               // log lines shown when a start fails
    std::size_t offload_lines = 4000;             // log lines read for the layer placement
    std::size_t exit_lines = 4;                   // log lines of the exit report
    std::chrono::milliseconds idle_pass{15'000};  // between the idle watcher's looks
};

// At most one chat server. Dropping the last reference to the process ends
// the server, so the state's reference is the only lasting one: callers copy
// what they need of it (port, key, log) under the lock.
struct SidecarState {
    std::mutex mu;
    std::shared_ptr<SidecarProcess> process;  // empty: no server running
    // Where and how the chat server starts; replaced only before the first
    // command runs (tests take a free port and short limits).
    std::uint16_t chat_port = 18080;
    // The model probe's own server, never held here (engine/model_probe.hpp).
    std::uint16_t probe_port = 18081;
    ServerLimits limits;
    // Unix time in milliseconds for the idle watcher; empty: the system
    // clock (tests move time on).
    std::function<std::uint64_t()> clock;
};

// What every model command reports. The JSON keys are the member names in
// this order (model_status_json, engine/model_state.hpp).
struct ModelStatus {
    bool running = false;               // a server answers for the model
    std::optional<std::string> recipe;  // the running recipe's name; an outside server's label
    std::optional<std::string> kv_cache;
    std::optional<std::uint32_t> context;
    std::optional<float> tok_s;  // the recipe's measured speed
    bool verified = false;       // the recipe was measured on this machine
    bool full_gpu = false;       // every layer on the GPU, as the server reported
    std::optional<std::uint32_t> gpu_layers;
    std::optional<std::uint32_t> total_layers;
    std::optional<std::string> device;
    bool flash_attn = false;
    std::optional<std::string> runtime;       // label of the llama.cpp build in use
    std::optional<std::string> runtime_note;  // a fallback that happened
    std::optional<std::string> error;         // a failed start, or the exit report of a server that ended
    std::optional<std::uint16_t> port;        // where the local server listens on 127.0.0.1

    bool operator==(const ModelStatus&) const = default;
};

// How the tray's model item follows the model, supplied by the assembly when
// it builds the tray (the tray belongs to the shell). Each call may come from
// any thread and does nothing while no tray exists.
struct ModelTrayHooks {
    void (*start_began)(AppContext& app) = nullptr;  // disabled, "starting" text
    void (*start_ended)(AppContext& app) = nullptr;  // text from the model state, enabled
    void (*refresh)(AppContext& app) = nullptr;      // text from the model state unless a start runs
};

// None held means nothing is known; readers see the default status then.
struct ModelState {
    std::mutex mu;
    std::optional<ModelStatus> status;
    std::atomic<const ModelTrayHooks*> tray{nullptr};
};

}  // namespace kelno::engine
