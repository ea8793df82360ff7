#include "rag_commands/rag_ask.hpp"

#include "lib/app.hpp"
#include "lib/json.hpp"

namespace kelno {

Status rag_ask(App& app, std::string_view text) {
    json::Writer w;
    w.value(text);
    app.emit("rag:ask", w.take(), std::string("main"));
    return {};
}

}  // namespace kelno
