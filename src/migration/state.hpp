#pragma once
// The legacy migration's state in the application: the lock an import or a
// skip holds from its first step to its answer, and the request to stop.

#include <atomic>
#include <mutex>

namespace kelno::migration {

struct MigrationState {
    std::mutex lock;
    std::atomic<bool> broken{false};  // a holder left by an exception
    std::atomic<bool> stop{false};    // the running import is asked to give up
};

}  // namespace kelno::migration
