#pragma once
// The application handle that commands, hooks and threads receive: the
// managed state plus the ways back to the shell.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/app_state.hpp"
#include "lib/events.hpp"
#include "lib/work_poster.hpp"
#include "lib/result.hpp"

namespace kelno {

// A window on the application's page; the page picks its view by the label.
struct WindowSpec {
    std::string label;
    std::string title;
    int width = 800, height = 600;      // inner size in logical pixels
    int min_width = 0, min_height = 0;  // minimum inner size; 0: none
    bool maximized = false;             // created maximized
};

// The windows of the application, as the core may drive them.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    // Creates the window `spec.label` on the application's page. When a
    // window with that label is open already, it is shown and asked for the
    // keyboard focus instead (a minimised one stays minimised). Callable from
    // any thread; returns once the GUI thread has done it. The error is the
    // shell's text.
    virtual Status open_window(const WindowSpec& spec) = 0;
    // Ends the application with `code`. Callable from any thread.
    virtual void quit(int code) = 0;
};

struct TrayState;

// The application: one per window program, created first and destroyed last.
// Everything that lives as long as the program and may change lives here or
// in the account scope of the signed-in account (state.auth.sessions), not in
// process-wide variables.
struct App {
    AppState state;
    EventSink* events = nullptr;    // owned by the shell; never null once the shell is up
    WindowHost* windows = nullptr;  // likewise; null in the console program and in tests
    WorkPoster* work = nullptr;     // the command bridge; null in tests (work then runs at once)

    // The signed-in account's scope, or "требуется вход в Kelno".
    Result<AccountHandle> account() const { return state.auth.sessions.current(); }

    // Sends `fn` to the command thread (at once on the caller's thread when
    // there is no bridge).
    void post(std::function<void()> fn) {
        if (work) work->post(std::move(fn));
        else fn();
    }
    void post_blocking(std::function<void()> fn) {
        if (work) work->post_blocking(std::move(fn));
        else fn();
    }

    // The tray, once the setup hook has built it.
    std::shared_ptr<TrayState> tray() const {
        std::lock_guard lock(tray_mu_);
        return tray_;
    }
    void set_tray(std::shared_ptr<TrayState> tray) {
        std::lock_guard lock(tray_mu_);
        tray_ = std::move(tray);
    }

    void emit(std::string_view event, std::string payload_json,
              std::optional<std::string> target = std::nullopt) {
        if (events) events->emit(event, std::move(payload_json), std::move(target));
    }

private:
    mutable std::mutex tray_mu_;
    std::shared_ptr<TrayState> tray_;
};

}  // namespace kelno
