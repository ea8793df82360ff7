#pragma once

#include <functional>

namespace kelno {

// Where work that does not come from a page call (tray items, window hooks)
// is sent to run exactly as a page call's work would.
class WorkPoster {
public:
    virtual ~WorkPoster() = default;
    // Runs `work` on the command thread, in order with the synchronous commands.
    virtual void post(std::function<void()> work) = 0;
    // Runs `work` on the task pool (work that may block for seconds).
    virtual void post_blocking(std::function<void()> work) = 0;
};

}  // namespace kelno
