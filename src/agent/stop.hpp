#pragma once

#include "lib/result.hpp"

namespace kelno {

// Stops the running agent task: needs a signed-in user ("требуется вход в
// Kelno"), raises the generation's stop flag and cancels the task.
Status stop_agent();

}  // namespace kelno
