#pragma once
// Everything that belongs to the signed-in account while it is signed in: the
// session (captured once, at sign-in), its profile paths, the stop steps of
// the account's services and the registry of the account's running work.
//
// Ownership. The application's session store owns the one open scope; the
// sign-in creates it, the logout and the program's wind-down close it. Work
// started for the account (a command on the pool, a download, a chat turn, an
// indexing job) holds a shared handle to the scope and a task of its own, so
// the scope's data stays readable while that work winds down, but the work
// can never reach the next account: it builds every path from its own scope
// and asks can_write() right before each write into the profile.
//
// Stopping. close() runs once: it marks the scope as no longer current, asks
// every registered task to stop (each task has its own std::stop_source), then
// runs the registered stop steps in the order they were added. It does not
// wait for the tasks: a task that is asked to stop drops its result at its
// next check and answers its caller once, as always.
//
// Threads. Every member may be called from any thread. No lock of the scope
// is held while a stop step or a task's stop callback runs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "core/session.hpp"

namespace kelno {

class AccountScope;

// One unit of work of an account, with its own stop token. Registered in its
// scope from start() until the object goes. Movable, not copyable.
class AccountTask {
public:
    AccountTask() = default;
    AccountTask(AccountTask&& other) noexcept;
    AccountTask& operator=(AccountTask&& other) noexcept;
    AccountTask(const AccountTask&) = delete;
    AccountTask& operator=(const AccountTask&) = delete;
    ~AccountTask();

    const std::shared_ptr<AccountScope>& scope() const { return scope_; }
    std::stop_token stop_token() const { return stop_.get_token(); }
    bool stop_requested() const { return stop_.stop_requested(); }
    // Neither this task nor its account has been stopped: the moment to
    // write a result into the account's profile.
    bool can_write() const;
    // Asks this task alone to stop.
    void request_stop() { stop_.request_stop(); }

private:
    friend class AccountScope;
    AccountTask(std::shared_ptr<AccountScope> scope, std::uint64_t id, std::stop_source stop)
        : scope_(std::move(scope)), id_(id), stop_(std::move(stop)) {}
    void release();

    std::shared_ptr<AccountScope> scope_;
    std::uint64_t id_ = 0;
    std::stop_source stop_{std::nostopstate};
};

class AccountScope : public std::enable_shared_from_this<AccountScope> {
public:
    // What kind of work a task is: a generation (a chat turn or an agent
    // request streaming an answer) is also stopped by stop_generations().
    enum class TaskKind { Work, Generation };

    // Called with each stop step's name just before the step runs.
    using StepObserver = std::function<void(std::string_view step)>;

    AccountScope(ActiveSession active, UserPaths paths);
    ~AccountScope();
    AccountScope(const AccountScope&) = delete;
    AccountScope& operator=(const AccountScope&) = delete;

    const Session& session() const { return active_.session; }
    const ActiveSession& active() const { return active_; }
    const UserPaths& paths() const { return paths_; }

    // True until close() has begun: the captured session is still the
    // signed-in one. Cheap (one atomic load).
    bool still_current() const { return !closed_.load(); }

    // Registers a running task of this account. On a closed scope the task
    // starts already stopped (and can_write() is false).
    AccountTask start_task(TaskKind kind = TaskKind::Work);

    // Stops every running generation of this account; later generations
    // get tokens of their own and are not affected.
    void stop_generations();

    // Adds a stop step; close() runs the steps in the order they were added.
    void add_stop_step(std::string name, std::function<void()> step);

    // Ends the account's work as described above. Only the first call does
    // anything; `observer` hears each step's name as it starts.
    void close(const StepObserver& observer = {});

    // Serialises this account's settings writes inside the process.
    std::mutex& settings_write_lock() { return settings_write_mu_; }

private:
    friend class AccountTask;
    struct Running {
        std::stop_source stop;
        TaskKind kind;
    };
    struct StopStep {
        std::string name;
        std::function<void()> run;
    };
    void forget_task(std::uint64_t id);

    const ActiveSession active_;
    const UserPaths paths_;
    std::atomic<bool> closed_{false};

    std::mutex mu_;  // guards the members below
    std::uint64_t next_task_ = 1;
    std::map<std::uint64_t, Running> tasks_;
    std::vector<StopStep> steps_;

    std::mutex settings_write_mu_;
};

using AccountHandle = std::shared_ptr<AccountScope>;

}  // namespace kelno
