/*
 * Registers the single command "rag_ask", which takes a required "text" argument and answers with
 * the status that rag_ask returns for it.
 */
#include "rag_commands/commands.hpp"

#include <array>
#include <string>

#include "core/command_args.hpp"
#include "rag_commands/rag_ask.hpp"

namespace kelno::rag {
namespace {

void invoke_rag_ask(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(text, a->get<std::string>("text"));
    answer_status(inv, rag_ask(app, *text));
}

constexpr std::array kEntries{
    NamedEntry{"rag_ask", &invoke_rag_ask},
};

}  // namespace

std::span<const NamedEntry> rag_command_entries() { return kEntries; }

}  // namespace kelno::rag
