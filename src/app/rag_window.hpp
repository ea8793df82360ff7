#pragma once
// The retrieval window: the knowledge views in a window of their own beside
// the main window.

#include "foundation/result.hpp"

namespace kelno {

class AppContext;

// Opens the window "rag", or shows and focuses it when it is open already.
// Needs a signed-in user. "не удалось открыть окно RAG: " + the shell's text
// when the window cannot be built.
Status rag_open_window(AppContext& app);

}  // namespace kelno
