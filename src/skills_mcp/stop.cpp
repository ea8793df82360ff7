#include "skills_mcp/stop.hpp"

#include "skills_mcp/state.hpp"

namespace kelno::skills_mcp {

void stop_all_skill_mcp_servers(McpState& state) {
    decltype(state.servers) taken;
    {
        std::lock_guard lock(state.mu);
        taken.swap(state.servers);
    }
    // Dropping a server ends its child; done outside the map's lock.
    taken.clear();
}

}  // namespace kelno::skills_mcp
