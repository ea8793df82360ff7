#include "foundation/task_pool.hpp"

#include <algorithm>
#include <exception>
#include <source_location>

#include "foundation/logging.hpp"
#include "foundation/panic.hpp"

namespace kelno {

TaskPool::TaskPool(std::string thread_name, std::size_t max_threads, std::chrono::milliseconds idle_exit,
                   std::size_t stack_size)
    : name_(std::move(thread_name)),
      max_threads_(std::max<std::size_t>(max_threads, 1)),
      idle_exit_(std::max(idle_exit, std::chrono::milliseconds::zero())),
      stack_size_(stack_size) {}

TaskPool::~TaskPool() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    // Workers leave only once the queue is empty, so this also waits for
    // every queued task.
    done_cv_.wait(lock, [&] { return threads_ == 0; });
}

void TaskPool::spawn(std::function<void()> task) {
    std::unique_lock lock(mu_);
    // Idle workers take queued tasks one each; a task beyond them needs a new
    // worker unless the pool is at its bound, in which case it waits its turn.
    if (idle_ <= queue_.size() && threads_ < max_threads_) {
        auto t = spawn_thread(
            name_, [this] { worker(); }, stack_size_);
        if (t) {
            ++threads_;
            t->detach();
        } else if (threads_ == 0) {
            // Nobody would ever take the task from the queue: run it here.
            // With no worker alive the queue is empty, so nothing older is
            // overtaken.
            lock.unlock();
            log::warn(log::kLibTarget, "поток пула задач не запущен, задача выполняется в вызвавшем потоке",
                      {{"pool", name_}, {"error", t.error()}});
            try {
                task();
            } catch (...) {
                panic_from_exception(std::current_exception(), std::source_location::current());
            }
            return;
        } else {
            log::warn(log::kLibTarget, "поток пула задач не запущен, задача ждёт занятых потоков",
                      {{"pool", name_}, {"error", t.error()}});
        }
    }
    queue_.push_back(std::move(task));
    cv_.notify_one();
}

void TaskPool::worker() {
    // A wait this long is a wait without end (and would overflow the clock).
    constexpr auto kForever = std::chrono::hours(24 * 365);
    std::unique_lock lock(mu_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            auto ready = [&] { return !queue_.empty() || stopping_; };
            bool woke = true;
            if (idle_exit_ >= kForever) {
                cv_.wait(lock, ready);
            } else {
                woke = cv_.wait_for(lock, idle_exit_, ready);
            }
            --idle_;
            if (!woke) break;  // idle too long; the queue is empty
            continue;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // the task's captures go before the lock is taken again
        lock.lock();
    }
    // The queue is empty here and the lock has been held since it was seen
    // so: no task is left behind by this worker.
    --threads_;
    if (threads_ == 0) done_cv_.notify_all();
}

}  // namespace kelno
