// The window program: the core's commands behind the GTK/WebKitGTK shell.

#include <cstdio>
#include <cstdlib>

#include "auth/profile_removal.hpp"
#include "lib/app.hpp"
#include "lib/command.hpp"
#include "lib/logging.hpp"
#include "lib/run.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
    kelno::startup();
    // Guest profiles and half-deleted accounts left by an earlier run that
    // ended abruptly; nobody is signed in yet.
    kelno::sweep_leftover_profiles();
    const kelno::shell::Options options = kelno::shell::parse_options(argc, argv);

    kelno::App app;
    kelno::shell::Shell shell(options);
    app.events = &shell.events();
    app.windows = &shell;
    kelno::CommandBridge commands(app);
    const int code = shell.run(commands);

    // The application asked to exit: end the process now. Commands still
    // running (a download, a chat turn) must not keep a closed program alive,
    // and their threads must not meet half-destroyed state.
    kelno::log::flush();
    std::fflush(nullptr);
    std::_Exit(code);
}
