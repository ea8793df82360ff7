// The console companion. Its subcommands arrive with the console issue; for
// now it sets up the same panic hook and logger as the window program.

#include <csignal>

#include "lib/logging.hpp"
#include "lib/panic.hpp"
#include "lib/thread.hpp"

int main() {
    kelno::name_main_thread();
    kelno::install_panic_hook();
    std::signal(SIGPIPE, SIG_IGN);
    if (auto st = kelno::log::init(); !st) kelno::panic(st.error());
    return 0;
}
