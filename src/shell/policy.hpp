#pragma once
// Small decisions of the shell that need no display: which addresses a view
// may show, and how an answer travels back to the page.

#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace kelno::shell {

enum class UriKind {
    Own,       // the application's own origin: shown in the view
    External,  // http/https: refused in the view, handed to the system browser
    Refused,   // anything else: refused
};

UriKind classify_uri(std::string_view uri);

// The text the page's bridge unwraps: {"ok":true,"value":<JSON>} or
// {"ok":false,"error":"<text>"}. An empty value counts as null; a value that
// is not valid JSON turns into an error, so the page never fails to parse.
std::string reply_envelope(const Result<std::string>& answer);

}  // namespace kelno::shell
