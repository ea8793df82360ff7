#pragma once
// A pool for detached tasks. Tasks here mostly block (HTTP, child processes),
// so the pool grows a thread whenever every worker is busy, up to a high
// limit, and idle workers leave after a while.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace kelno {

class TaskPool {
public:
    explicit TaskPool(std::string thread_name = "kelno-task", std::size_t max_threads = 256,
                      std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
    // Waits for the queued and running tasks to end.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void spawn(std::function<void()> task);

private:
    void worker();

    std::string name_;
    std::size_t max_threads_;
    std::chrono::milliseconds idle_exit_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace kelno
