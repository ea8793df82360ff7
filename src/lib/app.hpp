#pragma once
// The application handle that commands, hooks and threads receive: the
// managed state plus the ways back to the shell.

#include "lib/app_state.hpp"
#include "lib/events.hpp"

namespace kelno {

// The windows of the application, as the core may drive them.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    // Opens the window `label` on the application's page, or brings it to the
    // front when it is open already. Callable from any thread.
    virtual void open_window(std::string label, std::string title, int width, int height) = 0;
    // Ends the application with `code`. Callable from any thread.
    virtual void quit(int code) = 0;
};

struct App {
    AppState state;
    EventSink* events = nullptr;    // owned by the shell; never null once the shell is up
    WindowHost* windows = nullptr;  // likewise; null in the console program and in tests

    void emit(std::string_view event, std::string payload_json,
              std::optional<std::string> target = std::nullopt) {
        if (events) events->emit(event, std::move(payload_json), std::move(target));
    }
};

}  // namespace kelno
