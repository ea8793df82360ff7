#pragma once
// Placeholder: the model server is not in this build; only its state and stop.
// Managed state of the local chat model: the server child process and the
// model's status. Each has its own lock; no code holds both at once.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelno::engine {

struct SidecarProcess;  // the running llama.cpp chat server

struct SidecarState {
    std::mutex mu;
    std::shared_ptr<SidecarProcess> process;  // empty: no server running
};

struct ModelStatus {
    bool running = false;
};

struct ModelState {
    std::mutex mu;
    std::optional<ModelStatus> status;
};

}  // namespace kelno::engine
