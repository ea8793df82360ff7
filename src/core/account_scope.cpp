/*
 * Keeps track of the tasks running for one signed-in account and stops them. start_task registers
 * an id and a stop source in tasks_ under mu_, and returns an AccountTask that removes its entry
 * when it is destroyed or reassigned. stop_generations stops only the generation tasks. close
 * stops every task and runs the registered stop steps, and it does this once per scope. Stop
 * sources are copied out under the lock and triggered after it is released.
 */
#include "core/account_scope.hpp"

#include <utility>

namespace kelno {

// The moved-from task is left with id 0, so its destructor does not remove the entry that now
// belongs to this task.
AccountTask::AccountTask(AccountTask&& other) noexcept
    : scope_(std::move(other.scope_)), id_(std::exchange(other.id_, 0)), stop_(std::move(other.stop_)) {}

AccountTask& AccountTask::operator=(AccountTask&& other) noexcept {
    if (this != &other) {
        // Releases this task's own entry before taking over the other one's.
        release();
        scope_ = std::move(other.scope_);
        id_ = std::exchange(other.id_, 0);
        stop_ = std::move(other.stop_);
    }
    return *this;
}

AccountTask::~AccountTask() { release(); }

void AccountTask::release() {
    // Id 0 marks a task that was never registered or was already released.
    if (scope_ && id_ != 0) scope_->forget_task(id_);
    id_ = 0;
}

// False after a stop, after the scope stops being current, or for a moved-from task that has no
// scope.
bool AccountTask::can_write() const { return scope_ && !stop_.stop_requested() && scope_->still_current(); }

AccountScope::AccountScope(ActiveSession active, UserPaths paths)
    : active_(std::move(active)), paths_(std::move(paths)) {}

AccountScope::~AccountScope() = default;

AccountTask AccountScope::start_task(TaskKind kind) {
    std::stop_source stop;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mu_);
        // Checked under the lock close() takes, so a task is either stopped
        // by close() or sees the closed flag here.
        if (!closed_.load()) {
            id = next_task_++;
            tasks_.emplace(id, Running{stop, kind});
        }
    }
    // A task started after close gets id 0 and is stopped before it is returned, so can_write is
    // false from the start.
    if (id == 0) stop.request_stop();
    return AccountTask(shared_from_this(), id, std::move(stop));
}

void AccountScope::forget_task(std::uint64_t id) {
    std::lock_guard lock(mu_);
    tasks_.erase(id);
}

void AccountScope::stop_generations() {
    std::vector<std::stop_source> stops;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, task] : tasks_) {
            // Other kinds of task keep running; only close stops them.
            if (task.kind == TaskKind::Generation) stops.push_back(task.stop);
        }
    }
    for (auto& stop : stops) stop.request_stop();
}

void AccountScope::add_stop_step(std::string name, std::function<void()> step) {
    std::lock_guard lock(mu_);
    steps_.push_back(StopStep{std::move(name), std::move(step)});
}

void AccountScope::close(const StepObserver& observer) {
    std::vector<std::stop_source> stops;
    std::vector<StopStep> steps;
    {
        std::lock_guard lock(mu_);
        // The exchange means a second close returns at once, so each step runs only once.
        if (closed_.exchange(true)) return;
        for (const auto& [id, task] : tasks_) stops.push_back(task.stop);
        // The swap empties steps_, so steps added afterwards are not run by this close.
        steps.swap(steps_);
    }
    // Stop callbacks and steps run without the scope's lock: they may take
    // their time (ending a child process) and may start or end tasks.
    for (auto& stop : stops) stop.request_stop();
    for (const auto& step : steps) {
        if (observer) observer(step.name);
        if (step.run) step.run();
    }
}

}  // namespace kelno
