#pragma once
// A bounded pool for detached tasks. Tasks here mostly block (HTTP, child
// processes, a chat turn or a model download that streams for minutes), so
// the pool does not size itself to the processor count; it caps how many
// tasks run at once instead.
//
// - At most `max_threads` tasks run at once (32 unless the owner says
//   otherwise), each on a thread of its own. A task spawned while that many
//   are running waits in a queue; waiting tasks start in the order they were
//   spawned (first in, first out), each as soon as a running task ends.
// - Threads are created lazily: one more only when a task arrives and no
//   worker is free to take it. A worker that found nothing to do for
//   `idle_exit` leaves; the pool grows again when work comes back.
// - A task holds its thread for its whole duration. A caller that streams for
//   minutes keeps one of the `max_threads` places for all that time, and
//   every such stream leaves one place fewer for everything else. The default
//   bound leaves room for a couple of dozen streams at once (chat turns,
//   model downloads) with places to spare for short commands; once all places
//   are held, new tasks wait until one ends, so a task must never wait for a
//   task spawned after it on the same pool.
// - When no thread can be created: with workers present the task waits for
//   one of them; with none at all, spawn() runs the task itself on the
//   calling thread. A task is never dropped.
// - An exception that escapes a task is a panic, as for any thread the
//   program starts (see spawn_thread).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/thread.hpp"

namespace kelno {

class TaskPool {
public:
    // How many tasks run at once unless the owner says otherwise.
    static constexpr std::size_t kDefaultMaxThreads = 32;

    // `max_threads` is the number of tasks that run at once (0 counts as 1).
    // Workers are named `thread_name` and get stacks of `stack_size` bytes.
    explicit TaskPool(std::string thread_name = "kelno-task", std::size_t max_threads = kDefaultMaxThreads,
                      std::chrono::milliseconds idle_exit = std::chrono::seconds(30),
                      std::size_t stack_size = kDefaultStackSize);
    // Waits for the queued and running tasks to end, including those they
    // spawn meanwhile. Must not be called from one of the pool's own tasks.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Queues `task`; callable from any thread, tasks of this pool included.
    void spawn(std::function<void()> task);

private:
    void worker();

    const std::string name_;
    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_exit_;
    const std::size_t stack_size_;
    std::mutex mu_;
    std::condition_variable cv_;       // a task was queued, or the pool is stopping
    std::condition_variable done_cv_;  // the last worker left
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;  // workers alive; never above max_threads_
    std::size_t idle_ = 0;     // workers waiting for a task
    bool stopping_ = false;
};

}  // namespace kelno
