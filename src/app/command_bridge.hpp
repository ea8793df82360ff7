#pragma once
// The command bridge: the one way in from the pages.

#include <functional>
#include <memory>

#include "core/command.hpp"
#include "core/work_poster.hpp"

namespace kelno {

struct App;

// Runs commands for the shell. Synchronous commands run one at a time, in the
// order they were submitted, on a dedicated command thread (the GUI thread
// never blocks on a command); asynchronous ones, and the synchronous ones that
// can block for seconds, run as detached tasks on a bounded worker pool (at
// most TaskPool::kDefaultMaxThreads at once unless `pool_threads` says
// otherwise; later ones wait in order, see foundation/task_pool.hpp).
//
// It is also the application's WorkPoster: work that comes from the tray or
// a window hook runs on the same command thread or pool as a page call.
class CommandBridge final : public WorkPoster {
public:
    explicit CommandBridge(App& app, unsigned pool_threads = 0);
    ~CommandBridge() override;
    CommandBridge(const CommandBridge&) = delete;
    CommandBridge& operator=(const CommandBridge&) = delete;

    // False when no command bears the name; the caller then answers
    // "Command <name> not found". Otherwise the call is queued and answered
    // through its responder later. Callable from any thread.
    bool submit(Invocation inv);

    // Queues `work` behind the synchronous commands submitted before it.
    void post(std::function<void()> work) override;
    // Runs `work` on the pool.
    void post_blocking(std::function<void()> work) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelno
