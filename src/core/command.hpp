#pragma once
// A command call as it comes from a page: the command's exact name (UTF-8
// bytes) and its arguments as one JSON object, answered exactly once.

#include <functional>
#include <string>
#include <string_view>

#include "core/windows.hpp"
#include "foundation/result.hpp"

namespace kelno {

// The answer of every command: the JSON text of its value, or its error text.
using CommandResult = Result<std::string>;

// Delivers exactly one answer to the calling page. May be called from any
// thread; the shell hops to its own thread to hand it to the page.
using Responder = std::function<void(CommandResult)>;

struct Invocation {
    std::string name;            // compared byte for byte
    std::string payload = "{}";  // JSON text of the argument object
    bool bytes_payload = false;  // the call carried a raw byte body instead of JSON
    WindowLabel window{"main"};  // label of the calling window
    Responder respond;
};

class AppContext;

// An entry takes the whole call, reads its own arguments, runs its handler
// and answers exactly once.
using Entry = void (*)(AppContext& app, Invocation&& inv);

// A command name with the entry that answers it; each area lists its own.
struct NamedEntry {
    std::string_view name;
    Entry entry;
};

// The error text for a name that no command bears.
std::string command_not_found(std::string_view name);

// The error text of a command whose area this build does not have yet.
std::string command_unavailable(std::string_view name);

}  // namespace kelno
