#include "agent/stop.hpp"

#include "chat/stop_flag.hpp"

namespace kelno::agent {

Status stop_agent(AppContext& app) {
    if (auto s = chat::request_stop(app); !s) return s;
    // No agent task runs in this build yet: nothing to cancel.
    return {};
}

}  // namespace kelno::agent
