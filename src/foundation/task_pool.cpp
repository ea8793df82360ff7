#include "foundation/task_pool.hpp"


#include "foundation/thread.hpp"

namespace kelno {

TaskPool::TaskPool(std::string thread_name, std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : name_(std::move(thread_name)), max_threads_(max_threads), idle_exit_(idle_exit) {}

TaskPool::~TaskPool() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    done_cv_.wait(lock, [&] { return threads_ == 0; });
}

void TaskPool::spawn(std::function<void()> task) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size() || threads_ >= max_threads_) {
        cv_.notify_one();
        return;
    }
    // Every worker is busy: add one. A thread that cannot be created leaves
    // the task queued for the workers that exist.
    auto t = spawn_thread(name_, [this] { worker(); });
    if (t) {
        ++threads_;
        t->detach();
    } else {
        cv_.notify_one();
    }
}

void TaskPool::worker() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woke = cv_.wait_for(lock, idle_exit_, [&] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke) break;  // idle too long
            continue;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
    --threads_;
    // A task queued while this worker was leaving still finds a thread.
    if (!queue_.empty() && !stopping_ && threads_ == 0) {
        auto t = spawn_thread(name_, [this] { worker(); });
        if (t) {
            ++threads_;
            t->detach();
        }
    }
    done_cv_.notify_all();
}

}  // namespace kelno
