#pragma once
// Placeholder: the skills' MCP servers are not in this build; only their state and stop.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kelno::skills_mcp {

struct SkillMcpServer;  // a running per-skill MCP server

// Shared with the threads that talk to the servers.
struct McpState {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<SkillMcpServer>> servers;  // by skill id
};

}  // namespace kelno::skills_mcp
