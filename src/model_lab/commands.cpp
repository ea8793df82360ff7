#include "model_lab/commands.hpp"

#include <array>
#include <string>

#include "core/app_context.hpp"
#include "core/command_args.hpp"
#include "model_lab/gguf_summary.hpp"

namespace kelno::model_lab {
namespace {

// The summary of the file at `path`, taken as the page passed it; findings
// about a readable file are part of the answer, not errors.
void invoke_model_inspect(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(path, args->get<std::string>("path"));
    KELNO_LOGIN();
    auto summary = summarize_gguf(*path);
    if (!summary) return answer(inv, fail(std::move(summary.error())));
    answer(inv, gguf_summary_json(*summary));
}

constexpr std::array kEntries{
    NamedEntry{"model_inspect", &invoke_model_inspect},
};

}  // namespace

std::span<const NamedEntry> model_lab_command_entries() { return kEntries; }

}  // namespace kelno::model_lab
