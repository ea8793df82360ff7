#pragma once
// Placeholder: the agent itself is not in this build; only its stop, which logout and shutdown call.

#include "foundation/result.hpp"

namespace kelno {
class AppContext;
}  // namespace kelno

namespace kelno::agent {

// Stops the running agent task: needs a signed-in user ("требуется вход в
// Kelno"), stops the running generations and cancels the task.
Status stop_agent(AppContext& app);

}  // namespace kelno::agent
