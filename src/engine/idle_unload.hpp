#pragma once
// The idle unload: while an account is signed in, a watcher of its own looks
// at the chat model every pass (ServerLimits::idle_pass) and ends the held
// server once nobody has used the model for the account's
// model_defaults.jitIdleMinutes (1 to 1440), unless jitEnabled is off. A
// request in flight keeps the server however long it runs; the idle time
// counts from the newest start or end of a request (ModelActivity) or from
// the server's start. An unload writes "модель выгружена после M мин
// простоя: NAME" to the standard error stream and sends
// "model:idle-unloaded" {"name", "minutes"} to every window. Nothing starts
// the model again afterwards.

#include <cstdint>
#include <functional>

namespace kelno {
class AccountScope;
class AppContext;
}  // namespace kelno

namespace kelno::engine {

// One look at the model at `now_ms` (Unix time; 0 for a clock before 1970)
// on behalf of `scope`'s account. True when it unloaded the server. Every
// failure (the account signed out, settings unreadable, no server, a server
// that ended by itself, whose report is dropped) only ends the look.
bool idle_unload_pass(AppContext& app, AccountScope& scope, std::uint64_t now_ms);

// Starts the watcher of `scope`'s account: a task of the scope on a thread of
// its own, one look per pass, reading the time from SidecarState::clock. The
// scope's close asks the task to stop; the returned step, registered as one
// of the scope's stop steps, then waits until the thread has ended.
std::function<void()> start_idle_unload_watcher(AppContext& app, AccountScope& scope);

}  // namespace kelno::engine
