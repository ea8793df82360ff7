#pragma once
// Placeholder: the model server is not in this build; only its state and stop.

namespace kelno::engine {

struct SidecarState;
struct ModelState;

// Ends the chat model server: takes it out of its slot and drops it, which
// ends and reaps the child process.
void stop_sidecar(SidecarState& state);

// Sets the running-model status back to none.
void clear_model_status(ModelState& state);

}  // namespace kelno::engine
