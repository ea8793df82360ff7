// The window program: the core's commands behind the GTK/WebKitGTK shell.

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/account_services.hpp"
#include "app/app.hpp"
#include "app/command_bridge.hpp"
#include "auth/profile_removal.hpp"
#include "core/paths.hpp"
#include "foundation/file_io.hpp"
#include "foundation/logging.hpp"
#include "foundation/panic.hpp"
#include "foundation/run.hpp"
#include "platform/orphans.hpp"
#include "platform/protected_file.hpp"
#include "shell/page_painting.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
    const auto started = std::filesystem::file_time_type::clock::now();
    // Before any thread exists (they change the environment) and before WebKit
    // starts its helpers, which inherit the mark and the way to paint.
    kelno::mark_webview_helpers();
    const bool own_painting_variable = kelno::shell::choose_page_painting();
    kelno::startup();
    // Web helpers left behind by an earlier run that ended abruptly, now and
    // every 30 seconds.
    kelno::sweep_orphan_webviews();
    if (auto started = kelno::start_orphan_sweeper(); !started) kelno::panic(started.error());
    kelno::App app;
    // Guest profiles and half-deleted accounts left by an earlier run that
    // ended abruptly; nobody is signed in yet.
    kelno::auth::sweep_leftover_profiles(app.sessions());
    // Temporary files of writes an earlier run was killed in the middle of
    // (profiles sit three folders down: users/<id>/data).
    kelno::sweep_stale_temporaries(kelno::app_data_root(), started, 3);
    kelno::sweep_stale_temporaries(kelno::platform::protection_key_file().parent_path(), started, 0);
    kelno::shell::Options options = kelno::shell::parse_options(argc, argv);
    options.own_painting_variable = own_painting_variable;

    kelno::shell::Shell shell(options);
    app.events = &shell.events();
    app.windows = &shell;
    kelno::CommandBridge commands(app);
    app.work = &commands;
    const int code = shell.run(commands, app);

    // The application asked to exit: end what it runs (servers, workers),
    // then the process. Commands still running (a download, a chat turn)
    // must not keep a closed program alive, and their threads must not meet
    // half-destroyed state.
    kelno::wind_down(app);
    kelno::log::flush();
    std::fflush(nullptr);
    std::_Exit(code);
}
