#pragma once

namespace kelno {

// The first steps of both programs, in this order: name the main thread,
// install the panic hook (so every later step is covered by the crash log),
// start the logger from KELNO_LOG and NO_COLOR, and write the launch record.
void startup();

}  // namespace kelno
