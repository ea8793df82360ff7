#include "engine/stop.hpp"

#include <memory>
#include <mutex>

#include "engine/model_state.hpp"
#include "engine/sidecar.hpp"
#include "engine/state.hpp"
#include "foundation/thread_check.hpp"

namespace kelno::engine {

void stop_sidecar(SidecarState& state) {
    KELNO_CHECK_NOT_GUI();  // ending the server may take a moment
    // Held until the server has ended, so a start that follows finds its
    // port free.
    std::lock_guard lock(state.mu);
    state.process.reset();
}

void clear_model_status(ModelState& state) { clear_status(state); }

}  // namespace kelno::engine
