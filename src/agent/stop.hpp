#pragma once

#include "foundation/result.hpp"

namespace kelno {

class AppContext;

// Stops the running agent task: needs a signed-in user ("требуется вход в
// Kelno"), stops the running generations and cancels the task.
Status stop_agent(AppContext& app);

}  // namespace kelno
