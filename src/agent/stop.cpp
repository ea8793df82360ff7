#include "agent/stop.hpp"

#include "chat/stop_flag.hpp"
#include "lib/paths.hpp"

namespace kelno {

Status stop_agent() {
    if (auto s = require_login(); !s) return fail(std::move(s.error()));
    (void)request_stop();
    // No agent task runs in this build yet: nothing to cancel.
    return {};
}

}  // namespace kelno
