#pragma once
// What the content security policy needs to know about a page's scripts.
// Shared by the build-time table generator and the program.

#include <string>
#include <string_view>
#include <vector>

namespace kelno::assets {

// The text of every inline script element (a script element without a src
// attribute) of an HTML page, in document order, exactly as written between
// the opening and closing tags. Comments are skipped.
std::vector<std::string> inline_scripts(std::string_view html);

// The policy source that admits a script with exactly these bytes:
// "'sha256-" + standard Base64 of the SHA-256 digest + "'".
std::string script_source(std::string_view bytes);

}  // namespace kelno::assets
