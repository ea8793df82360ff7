#include "platform/desktop_open.hpp"

#include <utility>

#include "foundation/thread.hpp"
#include "platform/orphans.hpp"
#include "platform/process.hpp"

namespace kelno::platform {

Status open_with_desktop(const std::string& target) {
    ProcessSpec spec;
    spec.program = "xdg-open";
    spec.args = {target};
    // Its web helpers and the file manager must not look like ours to the
    // sweeper of leftover processes.
    spec.env = {{std::string(kWebviewOwnerVariable), std::nullopt}};
    spec.stdout_mode = Stdio::inherit;
    spec.stderr_mode = Stdio::inherit;
    spec.die_with_parent = false;
    spec.kill_on_drop = false;
    auto child = spawn_process(spec);
    KELNO_TRY(child);
    // xdg-open may stay until the opened program closes; it is reaped when
    // it ends, without holding up the caller.
    auto reaper = spawn_thread("kelno-open", [c = std::move(*child)]() mutable { (void)c.wait(); });
    if (reaper) reaper->detach();
    return {};
}

}  // namespace kelno::platform
