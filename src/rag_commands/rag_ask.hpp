#pragma once

#include <string_view>

#include "foundation/result.hpp"

namespace kelno {
class AppContext;
}  // namespace kelno

namespace kelno::rag {

// Hands a question to the retrieval view of the main window ("rag:ask").
Status rag_ask(AppContext& app, std::string_view text);

}  // namespace kelno::rag
