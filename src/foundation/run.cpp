#include "foundation/run.hpp"

#include <csignal>

#include "foundation/logging.hpp"
#include "foundation/panic.hpp"
#include "foundation/thread.hpp"

namespace kelno {

void prepare_process() {
    name_main_thread();
    install_panic_hook();
    // A child that dies with its pipe open must be an error value for the
    // writer (EPIPE), not the end of the program.
    std::signal(SIGPIPE, SIG_IGN);
    if (auto st = log::init(); !st) panic(st.error());
}

void startup() {
    prepare_process();
    log::launch_record();
}

}  // namespace kelno
