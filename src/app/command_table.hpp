#pragma once
// The names the command bridge answers, who owns each, and how each runs.

#include <functional>
#include <span>
#include <string_view>

#include "core/command.hpp"

namespace kelno::commands {

enum class Kind {
    Sync,      // runs to its end on the command thread, in call order
    Async,     // a detached task on the pool; answers when its handler ends
    Blocking,  // synchronous to the page, but may block for seconds (probes,
               // installs, downloads, child processes): run on the pool so it
               // never holds up the other commands
};

struct CommandInfo {
    std::string_view name;
    int owner;  // the owning subsystem's number
    Kind kind;
    Entry entry;
};

// Exact, byte-wise lookup; nullptr when no command bears the name.
const CommandInfo* find(std::string_view name);

std::span<const CommandInfo> all();

}  // namespace kelno::commands

namespace kelno {

// Runs one call: a synchronous entry to its end on the calling thread, an
// asynchronous or blocking one handed to `spawn` as a detached task. Returns
// false (and drops the call) when no command bears the name.
bool dispatch_command(AppContext& app, Invocation inv,
                      const std::function<void(std::function<void()>)>& spawn);

}  // namespace kelno
