#include "engine/stop.hpp"

#include <memory>
#include <mutex>

#include "engine/state.hpp"
#include "foundation/thread_check.hpp"

namespace kelno::engine {

void stop_sidecar(SidecarState& state) {
    KELNO_CHECK_NOT_GUI();  // ending the server may take a second
    std::shared_ptr<SidecarProcess> process;
    {
        std::lock_guard lock(state.mu);
        process = std::move(state.process);
    }
    // Dropped outside the lock: ending the child may take a moment.
    process.reset();
}

void clear_model_status(ModelState& state) {
    std::lock_guard lock(state.mu);
    state.status.reset();
}

}  // namespace kelno::engine
