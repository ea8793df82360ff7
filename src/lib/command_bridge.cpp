/*
 * Runs page commands and posted work. submit looks the name up in the command table. Entries that
 * are not synchronous go straight to the task pool, and synchronous ones are queued for one
 * command thread that dispatches them in submission order. The queue, its mutex, condition
 * variable and stop flag are the state shared by submitters, that thread and the destructor.
 */
#include <condition_variable>
#include <deque>
#include <mutex>

#include "lib/app.hpp"
#include "lib/command.hpp"
#include "lib/command_table.hpp"
#include "lib/task_pool.hpp"
#include "lib/panic.hpp"
#include "lib/thread.hpp"

namespace kelno {

struct CommandBridge::Impl {
    App& app;
    TaskPool pool;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Invocation> queue;
    bool stopping = false;
    Thread command_thread;

    // A pool size of zero selects the default of 256 threads.
    Impl(App& a, unsigned pool_threads)
        : app(a), pool("kelno-command-task", pool_threads == 0 ? 256 : pool_threads) {}

    void spawn(std::function<void()> task) { pool.spawn(std::move(task)); }

    // The command thread: synchronous commands one at a time, in order.
    void run() {
        // dispatch_command receives this spawner, which forwards any task it is given to the pool.
        auto spawner = [this](std::function<void()> t) { spawn(std::move(t)); };
        std::unique_lock lock(mu);
        for (;;) {
            cv.wait(lock, [&] { return stopping || !queue.empty(); });
            // The queue is empty here only once stopping is set, so items already queued are still
            // dispatched before the thread exits.
            if (queue.empty()) return;
            Invocation inv = std::move(queue.front());
            queue.pop_front();
            // The lock is released while a command runs, so submit can keep queueing from other
            // threads meanwhile.
            lock.unlock();
            dispatch_command(app, std::move(inv), spawner);
            lock.lock();
        }
    }
};

CommandBridge::CommandBridge(App& app, unsigned pool_threads)
    : impl_(std::make_unique<Impl>(app, pool_threads)) {
    // The lambda captures the raw Impl pointer; impl_ already holds it here and keeps it until the
    // destructor has joined the thread.
    auto t = spawn_thread("kelno-commands", [impl = impl_.get()] { impl->run(); });
    if (!t) panic("не удалось запустить поток команд: " + t.error());
    impl_->command_thread = std::move(*t);
}

CommandBridge::~CommandBridge() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    // Joining waits for the queue to drain, because run returns only after stopping is set and the
    // queue is empty.
    if (impl_->command_thread.joinable()) impl_->command_thread.join();
}

bool CommandBridge::submit(Invocation inv) {
    const auto* cmd = commands::find(inv.name);
    if (cmd == nullptr) return false;
    if (cmd->kind != commands::Kind::Sync) {
        // Nothing to keep in order: straight to the pool.
        impl_->spawn([impl = impl_.get(), entry = cmd->entry, inv = std::move(inv)]() mutable {
            entry(impl->app, std::move(inv));
        });
        return true;
    }
    {
        std::lock_guard lock(impl_->mu);
        impl_->queue.push_back(std::move(inv));
    }
    impl_->cv.notify_one();
    return true;
}

}  // namespace kelno
