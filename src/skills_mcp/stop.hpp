#pragma once
// Placeholder: the skills' MCP servers are not in this build; only their state and stop.

namespace kelno::skills_mcp {

struct McpState;

// Ends every per-skill MCP server and empties the map.
void stop_all_skill_mcp_servers(McpState& state);

}  // namespace kelno::skills_mcp
