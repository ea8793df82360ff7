#pragma once
// The window program's GTK/WebKitGTK layer: the application, its windows, the
// page scheme, the page bridge and event delivery to the pages. This header
// pulls in no GTK header; the program's entry needs none.

#include <functional>
#include <memory>
#include <string>

#include "lib/app.hpp"
#include "lib/events.hpp"

namespace kelno {
class CommandBridge;
}

namespace kelno::shell {

class Runtime;

struct Options {
    // Allow a WebDriver session to drive the main window (refused otherwise).
    bool automation = false;
};

// The shell's own flags ("--automation"); other arguments are ignored.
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
    // closes, or the code given to quit(). Calls the page's commands through
    // `commands`. `on_ready` runs once on this thread, after the main window
    // exists and before the first page call is answered.
    int run(CommandBridge& commands, std::function<void()> on_ready = {});

    // Opens the window `label` on the application's page, or brings it to the
    // front when it is open already. Callable from any thread while run() runs.
    void open_window(std::string label, std::string title, int width, int height) override;

    // Ends run() with `code`. Callable from any thread.
    void quit(int code = 0) override;

private:
    std::unique_ptr<Runtime> impl_;
};

}  // namespace kelno::shell
