/*
 * Sends the question as a JSON string on the "rag:ask" event to "main"; the returned status is
 * always empty.
 */
#include "rag_commands/rag_ask.hpp"

#include "core/app_context.hpp"
#include "foundation/json.hpp"

namespace kelno::rag {

Status rag_ask(AppContext& app, std::string_view text) {
    json::Writer w;
    w.value(text);
    app.emit("rag:ask", w.take(), std::string("main"));
    return {};
}

}  // namespace kelno::rag
