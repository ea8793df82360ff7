/*
 * Runs the shared startup steps; a logger that fails to start panics with its error.
 */
#include "lib/run.hpp"

#include "lib/logging.hpp"
#include "lib/panic.hpp"
#include "lib/thread.hpp"

namespace kelno {

void startup() {
    name_main_thread();
    install_panic_hook();
    if (auto st = log::init(); !st) panic(st.error());
    log::launch_record();
}

}  // namespace kelno
