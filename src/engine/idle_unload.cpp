/*
 * Ends the chat model's server once the account's idle time has passed, using a watcher thread per
 * account. watch sleeps one pass, then calls idle_unload_pass with the time from
 * SidecarState::clock or the system clock, until the account task is asked to stop.
 * idle_unload_pass reads the limits and the process under SidecarState::mu. It holds
 * ModelActivity::mu across the idle check and the stop, so no request can begin on a server being
 * ended. start_idle_unload_watcher owns the thread and returns the step that joins it.
 */
#include "engine/idle_unload.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/account_scope.hpp"
#include "core/app_context.hpp"
#include "engine/model_state.hpp"
#include "engine/sidecar.hpp"
#include "engine/stop.hpp"
#include "foundation/json.hpp"
#include "settings/store.hpp"

namespace kelno::engine {
namespace {

// The configured idle minutes are clamped into this range: 0 becomes 1 and 5000 becomes 1440.
constexpr std::uint32_t kMinIdleMinutes = 1;
constexpr std::uint32_t kMaxIdleMinutes = 1440;

std::uint64_t system_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A time before the epoch gives 0, which idle_long_enough treats as no reading and never
    // unloads on.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool idle_long_enough(const ModelActivity& activity, std::uint64_t now_ms, std::uint32_t minutes) {
    const std::uint64_t last = activity.last_activity_ms.load();
    // A request in flight, or no recorded activity, keeps the server. With 5 minutes, last =
    // 1,000,000 and now = 1,300,000, the idle time is 300 s, which is enough. A clock that went
    // backwards counts as 0 s.
    if (activity.in_flight.load() != 0 || last == 0 || now_ms == 0) return false;
    const std::uint64_t idle_seconds = (now_ms > last ? now_ms - last : 0) / 1000;
    return idle_seconds >= std::uint64_t{minutes} * 60;
}

void watch(AppContext& app, const AccountTask& task) {
    SidecarState& sidecar = app.state<SidecarState>();
    std::mutex mu;
    std::condition_variable_any wake;
    const std::stop_token stop = task.stop_token();
    for (;;) {
        std::chrono::milliseconds pass;
        std::function<std::uint64_t()> clock;
        {
            // The pass length and the clock are re-read on every round, so a change in
            // SidecarState takes effect from the next pass.
            std::lock_guard lock(sidecar.mu);
            pass = sidecar.limits.idle_pass;
            clock = sidecar.clock;
        }
        {
            std::unique_lock lock(mu);
            // The predicate is always false, so the wait ends only on the timeout or a stop
            // request; on stop, either the return value or the extra check leaves the loop.
            if (wake.wait_for(lock, stop, pass, [] { return false; }) || stop.stop_requested()) return;
        }
        (void)idle_unload_pass(app, *task.scope(), clock ? clock() : system_now_ms());
    }
}

}  // namespace

bool idle_unload_pass(AppContext& app, AccountScope& scope, std::uint64_t now_ms) {
    if (!scope.still_current()) return false;
    SidecarState& sidecar = app.state<SidecarState>();
    ServerLimits limits;
    {
        std::lock_guard lock(sidecar.mu);
        limits = sidecar.limits;
    }
    // A server that ended by itself is left for check_exit's report, and the pass does not count
    // as an unload.
    if (check_exit(sidecar, limits)) return false;  // model_status reports it
    {
        std::lock_guard lock(sidecar.mu);
        if (!sidecar.process) return false;
    }
    // Settings are loaded on every pass, so a change to the enabled flag or the minutes applies at
    // the next look.
    const auto settings = settings::load_settings(scope);
    if (!settings || !settings->model_defaults.jit_enabled) return false;
    const std::uint32_t minutes =
        std::clamp(settings->model_defaults.jit_idle_minutes, kMinIdleMinutes, kMaxIdleMinutes);

    std::string name;
    {
        // Held until the server is gone: a request that begins meanwhile
        // waits, then finds no server.
        ModelActivity& activity = model_activity();
        std::lock_guard busy(activity.mu);
        if (!idle_long_enough(activity, now_ms, minutes)) return false;
        {
            std::lock_guard lock(sidecar.mu);
            // The process is checked again under the activity lock, since another thread may have
            // stopped it after the first check.
            if (!sidecar.process) return false;
            name = sidecar.process->recipe.name;
        }
        if (!is_running(sidecar)) return false;
        stop_sidecar(sidecar);
    }
    // A start that stored a new server since then keeps its status.
    bool restarted = false;
    {
        std::lock_guard lock(sidecar.mu);
        restarted = sidecar.process != nullptr;
    }
    if (!restarted) clear_model_status(app.state<ModelState>());
    refresh_tray_model_item(app);
    // The name was copied under the lock before the stop, so it is still available after the
    // process is gone.
    std::fprintf(stderr, "модель выгружена после %u мин простоя: %s\n", minutes, name.c_str());
    json::Writer w;
    w.begin_object().member("name", name).member("minutes", minutes).end_object();
    app.emit("model:idle-unloaded", w.take());
    return true;
}

std::function<void()> start_idle_unload_watcher(AppContext& app, AccountScope& scope) {
    // Joined by the stop step; should the step never run, by the last owner.
    std::shared_ptr<std::thread> thread(
        new std::thread([&app](AccountTask task) { watch(app, task); }, scope.start_task()),
        [](std::thread* t) {
            // The deleter runs on whichever thread drops the last owner. On the watcher thread
            // itself it detaches, since a thread cannot join itself.
            if (t->joinable()) {
                if (t->get_id() == std::this_thread::get_id())
                    t->detach();
                else
                    t->join();
            }
            delete t;
        });
    // The step holds a copy of the shared pointer, keeping the thread object alive as long as the
    // step exists; called from the watcher thread, it does nothing.
    return [thread] {
        if (thread->joinable() && thread->get_id() != std::this_thread::get_id()) thread->join();
    };
}

}  // namespace kelno::engine
