#pragma once
// Bringing the process-wide state in line with the signed-in account: its
// permission settings and the agent mode of its stored settings.

#include "lib/result.hpp"

namespace kelno {

struct App;

// Reloads the signed-in account's permission settings into the managed
// state, reads its stored settings (when its settings database exists) and
// makes their agent mode current ("build" for none or an unknown mode).
// Fails with the first error met; the agent mode is then left unchanged.
Status reload_session_state(App& app);

// Puts the permission settings held in memory back to their defaults.
void reset_permission_settings(App& app);

}  // namespace kelno
