#pragma once

namespace kelno {

struct WorkerState;

// Ends every per-skill Python worker and empties the map.
void stop_all_workers(WorkerState& state);

}  // namespace kelno
