#pragma once

#include <string_view>

#include "lib/result.hpp"

namespace kelno {

struct App;

// Hands a question to the retrieval view of the main window ("rag:ask").
Status rag_ask(App& app, std::string_view text);

}  // namespace kelno
