#pragma once

namespace kelno {

// The process set-up both programs share, in this order: name the main
// thread, install the panic hook (so every later step is covered by the
// crash log), ignore SIGPIPE, and start the logger from KELNO_LOG and
// NO_COLOR. A logger that cannot be installed is a panic.
void prepare_process();

// The window program's first steps: prepare_process, then the launch record.
void startup();

}  // namespace kelno
