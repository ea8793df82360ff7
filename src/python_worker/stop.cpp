#include "python_worker/stop.hpp"

#include "python_worker/state.hpp"

namespace kelno::python_worker {

void stop_all_workers(WorkerState& state) {
    decltype(state.workers) taken;
    {
        std::lock_guard lock(state.mu);
        taken.swap(state.workers);
    }
    // Dropping a worker ends its sandboxed child; done outside the map's lock.
    taken.clear();
}

}  // namespace kelno::python_worker
