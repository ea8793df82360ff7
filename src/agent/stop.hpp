#pragma once

#include "lib/result.hpp"

namespace kelno {

struct App;

// Stops the running agent task: needs a signed-in user ("требуется вход в
// Kelno"), stops the running generations and cancels the task.
Status stop_agent(App& app);

}  // namespace kelno
