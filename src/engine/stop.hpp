#pragma once
// Ending the chat model server and forgetting its status: the logout's and
// the wind-down's steps, and the tray's stop.

namespace kelno::engine {

struct SidecarState;
struct ModelState;

// Ends the chat model server: takes it out of its slot and drops it, which
// ends the child process and waits until it has ended. Returns once the
// server is gone; nothing held is no error.
void stop_sidecar(SidecarState& state);

// Sets the running-model status back to none.
void clear_model_status(ModelState& state);

}  // namespace kelno::engine
