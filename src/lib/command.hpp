#pragma once
// The command bridge: the one way in from the pages. A call names a command
// exactly (UTF-8 bytes) and carries its arguments as one JSON object.

#include <functional>
#include <memory>
#include <string>

#include "lib/result.hpp"
#include "lib/work_poster.hpp"

namespace kelno {

struct App;

// The answer of every command: the JSON text of its value, or its error text.
using CommandResult = Result<std::string>;

// Delivers exactly one answer to the calling page. May be called from any
// thread; the shell hops to its own thread to hand it to the page.
using Responder = std::function<void(CommandResult)>;

struct Invocation {
    std::string name;             // compared byte for byte
    std::string payload = "{}";   // JSON text of the argument object
    bool bytes_payload = false;   // the call carried a raw byte body instead of JSON
    std::string window = "main";  // label of the calling window
    Responder respond;
};

// Runs commands for the shell. Synchronous commands run one at a time, in the
// order they were submitted, on a dedicated command thread (the GUI thread
// never blocks on a command); asynchronous ones, and the synchronous ones that
// can block for seconds, run as detached tasks on a worker pool.
//
// It is also the application's WorkPoster: work that comes from the tray or
// a window hook runs on the same command thread or pool as a page call.
class CommandBridge final : public WorkPoster {
public:
    explicit CommandBridge(App& app, unsigned pool_threads = 0);
    ~CommandBridge() override;
    CommandBridge(const CommandBridge&) = delete;
    CommandBridge& operator=(const CommandBridge&) = delete;

    // False when no command bears the name; the caller then answers
    // "Command <name> not found". Otherwise the call is queued and answered
    // through its responder later. Callable from any thread.
    bool submit(Invocation inv);

    // Queues `work` behind the synchronous commands submitted before it.
    void post(std::function<void()> work) override;
    // Runs `work` on the pool.
    void post_blocking(std::function<void()> work) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The error text for a name that no command bears.
std::string command_not_found(std::string_view name);

// The error text of a command whose owning Part is not built yet.
std::string command_unavailable(std::string_view name);

}  // namespace kelno
