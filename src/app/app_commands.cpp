#include "app/app_commands.hpp"

#include <array>
#include <string>

#include "app/open_external.hpp"
#include "app/rag_window.hpp"
#include "core/command_args.hpp"

namespace kelno {
namespace {

void invoke_open_external(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(url, a->get<std::string>("url"));
    answer_status(inv, open_external(app, *url));
}

// A task of its own (the table marks it asynchronous): it waits for the GUI
// thread to build the window.
void invoke_rag_open_window(AppContext& app, Invocation&& inv) { answer_status(inv, rag_open_window(app)); }

constexpr std::array kEntries{
    NamedEntry{"open_external", &invoke_open_external},
    NamedEntry{"rag_open_window", &invoke_rag_open_window},
};

}  // namespace

std::span<const NamedEntry> app_command_entries() { return kEntries; }

}  // namespace kelno
