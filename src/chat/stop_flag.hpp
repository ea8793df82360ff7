#pragma once
// The stop flag of the running text generation, one for the whole process.

#include "lib/result.hpp"

namespace kelno {

// Raises the flag that the running generation polls. Needs a signed-in user
// ("требуется вход в Kelno").
Status request_stop();

bool stop_requested();

}  // namespace kelno
