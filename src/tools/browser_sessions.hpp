#pragma once
// Placeholder: the agent's browser tools are not in this build; only their stops.
// The agent's browser connections, one of each for the whole process.

namespace kelno::tools {

// Drops the DevTools-protocol session of the agent's browser tools.
void close_cdp_session();

// Drops the client of the Browse relay program, ending its child process.
void close_browse_client();

}  // namespace kelno::tools
