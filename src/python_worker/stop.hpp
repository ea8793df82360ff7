#pragma once
// Placeholder: the Python workers are not in this build; only their state and stop.

namespace kelno::python_worker {

struct WorkerState;

// Ends every per-skill Python worker and empties the map.
void stop_all_workers(WorkerState& state);

}  // namespace kelno::python_worker
