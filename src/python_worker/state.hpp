#pragma once
// Placeholder: the Python workers are not in this build; only their state and stop.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kelno::python_worker {

struct WorkerProcess;  // a long-lived per-skill Python worker

// Shared with the threads that talk to the workers.
struct WorkerState {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<WorkerProcess>> workers;  // by skill id
};

}  // namespace kelno::python_worker
