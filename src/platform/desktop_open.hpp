#pragma once
// Handing a link or a folder to the desktop (xdg-open), which opens it in the
// user's own browser or file manager.

#include <string>

#include "foundation/result.hpp"

namespace kelno::platform {

// Starts xdg-open on `target` (passed as one argument, never through a
// shell) and returns without waiting: the program it opens is not one of
// ours, so it keeps running after Kelno ends and is never taken for a
// leftover of ours. xdg-open is reaped when it ends. Errors: why it could
// not be started.
Status open_with_desktop(const std::string& target);

}  // namespace kelno::platform
