#pragma once
// The window program's GTK/WebKitGTK layer: the application, its windows, the
// page scheme, the page bridge and event delivery to the pages. This header
// pulls in no GTK header; the program's entry needs none.

#include <memory>
#include <string>

#include "app/app.hpp"
#include "core/events.hpp"

namespace kelno {
class CommandBridge;
}

namespace kelno::shell {

class Runtime;

struct Options {
    // Allow a WebDriver session to drive the main window (refused otherwise).
    bool automation = false;
    // The program set WebKit's painting variable for its own pages
    // (choose_page_painting); programs opened for the user do not inherit it.
    bool own_painting_variable = false;
};

// The shell's own flags ("--automation"); other arguments are ignored.
// own_painting_variable is left false: the program's entry knows it.
Options parse_options(int argc, char** argv);

class Shell final : public WindowHost {
public:
    explicit Shell(Options options);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // The sink through which the core reaches the pages. Usable from any
    // thread for the life of the shell, before and after run(); events sent
    // while no page listens are dropped.
    EventSink& events();

    // Runs the application on the calling thread (the process's main thread)
    // until it quits, and answers the exit code: 0 when the main window
    // closes or the tray's quit item is chosen, the code given to quit(), or
    // 128 + the signal when SIGTERM or SIGINT ends it. Calls the page's
    // commands through `commands`. Once the main window exists, and before
    // the first page call is answered, it runs the setup hook (setup_app:
    // the tray) for `app` on this thread; a failure there is a panic. A close
    // request of a window goes to on_main_window_close.
    int run(CommandBridge& commands, App& app);

    Status open_window(const WindowSpec& spec) override;

    // Ends run() with `code`. Callable from any thread.
    void quit(int code = 0) override;

private:
    std::unique_ptr<Runtime> impl_;
};

}  // namespace kelno::shell
