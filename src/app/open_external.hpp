#pragma once
// Opening a web link from the page in the user's default browser, outside
// the application's own windows.

#include <string_view>

#include "foundation/result.hpp"

namespace kelno {

class AppContext;

// Opens `url` with xdg-open (one argument, no shell) without waiting for the
// browser; the child is reaped when it ends and does not end with this
// program. Needs a signed-in user. The link is trimmed of Unicode white space
// at both ends and must then begin with "http://" or "https://" (exactly
// these bytes) and hold no double quote and no control character (below
// U+0020, U+007F to U+009F).
Status open_external(const AppContext& app, std::string_view url);

}  // namespace kelno
