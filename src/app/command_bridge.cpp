/*
 * Routes page calls and posted work to one of two places: a single command thread that takes items
 * from a mutex-guarded queue in arrival order, or a TaskPool for work that may run side by side.
 * submit looks each name up in the command table. Sync calls join the queue, and Async and
 * Blocking ones go straight to the pool. post shares that queue with Sync calls, so tray and hook
 * work keeps its place among them, while post_blocking uses the pool. The constructor starts the
 * command thread, and the destructor stops and joins it.
 */
#include "app/command_bridge.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "foundation/panic.hpp"
#include "foundation/task_pool.hpp"
#include "foundation/thread.hpp"
#include "foundation/thread_check.hpp"

namespace kelno {

struct CommandBridge::Impl {
    App& app;
    TaskPool pool;
    std::mutex mu;
    std::condition_variable cv;
    // A page call, or work posted from the tray or a window hook.
    std::deque<std::variant<Invocation, std::function<void()>>> queue;
    bool stopping = false;
    Thread command_thread;

    // A pool_threads of zero picks TaskPool::kDefaultMaxThreads.
    Impl(App& a, unsigned pool_threads)
        : app(a),
          pool("kelno-command-task", pool_threads == 0 ? TaskPool::kDefaultMaxThreads : pool_threads) {}

    void spawn(std::function<void()> task) {
        pool.spawn([task = std::move(task)] {
            ScopedThreadRole role(ThreadRole::Pool);
            task();
        });
    }

    // The command thread: synchronous commands one at a time, in order.
    void run() {
        ScopedThreadRole role(ThreadRole::Commands);
        auto spawner = [this](std::function<void()> t) { spawn(std::move(t)); };
        std::unique_lock lock(mu);
        for (;;) {
            cv.wait(lock, [&] { return stopping || !queue.empty(); });
            // Reached only once stopping is set. Items still queued at that point run before the
            // thread ends, so work submitted before destruction is still carried out.
            if (queue.empty()) return;
            auto item = std::move(queue.front());
            queue.pop_front();
            // The lock is released while the item runs so that other threads, or the handler
            // itself, can push. push takes mu, and std::mutex is not recursive.
            lock.unlock();
            if (auto* inv = std::get_if<Invocation>(&item)) {
                dispatch_command(app, std::move(*inv), spawner);
            } else {
                std::get<std::function<void()>>(item)();
            }
            lock.lock();
        }
    }

    void push(std::variant<Invocation, std::function<void()>> item) {
        {
            std::lock_guard lock(mu);
            queue.push_back(std::move(item));
        }
        cv.notify_one();
    }
};

CommandBridge::CommandBridge(App& app, unsigned pool_threads)
    : impl_(std::make_unique<Impl>(app, pool_threads)) {
    // The raw Impl pointer stays valid because the destructor joins this thread before impl_ is
    // destroyed.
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
    impl_->push(std::move(inv));
    return true;
}

void CommandBridge::post(std::function<void()> work) { impl_->push(std::move(work)); }

void CommandBridge::post_blocking(std::function<void()> work) { impl_->spawn(std::move(work)); }

}  // namespace kelno
