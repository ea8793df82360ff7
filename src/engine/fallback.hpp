#pragma once
// Starting a model with the first llama.cpp build that works: the selected
// runtime first, then the builds of the fallback policy's backends in its
// order, then every other launchable build, and at last, when the policy
// allows it, once more with every layer on the CPU. The process is labelled
// with the build that runs it; when the first choice did not run, a note
// says so, in the server's log ("откат: <note>") and on standard error.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/launch.hpp"
#include "engine/runtimes.hpp"
#include "foundation/result.hpp"
#include "recipes/catalog.hpp"

namespace kelno {
class AccountScope;
class AppContext;
}  // namespace kelno

namespace kelno::engine {

// What the order of the builds is made from.
struct RuntimeChoice {
    std::optional<std::string> active_runtime;  // the settings' selection
    std::string fallback_policy;                // "cuda-vulkan-cpu" and the like
    std::vector<RuntimeEntry> runtimes;         // list_runtimes
};

// The plans to try, in order: the launchable row whose id is the selection,
// then for each backend of the policy its launchable rows in list order, then
// the other launchable rows; each id once.
std::vector<LaunchPlan> ordered_plans(const RuntimeChoice& choice);

// Each text cut to its first 300 characters with line feeds as spaces,
// joined with "; ".
std::string join_attempts(const std::vector<std::string>& attempts);

// The search described above, with `launch` as each attempt (the real one is
// spawn_llama_server with `context`). Errors:
//   "не установлен ни один совместимый runtime" (no plan; no CPU attempt either)
//   "не удалось запустить модель. Попытки: <name: error; ...>" (the last one
//   "CPU: <error>" when the CPU attempt was made)
//   kStartStopped (the context's stop token, between attempts)
using LaunchAttempt =
    std::function<Result<std::unique_ptr<SidecarProcess>>(const LaunchPlan& plan, bool cpu_only)>;
Result<std::unique_ptr<SidecarProcess>> start_with_fallback(const RuntimeChoice& choice,
                                                            const LaunchAttempt& launch,
                                                            const std::stop_token& stop = {});

// The start for `recipe` with the account's settings, the runtime list and
// `context`: `model_path` on `port`.
Result<std::unique_ptr<SidecarProcess>> start_sidecar_with_fallback(AppContext& app, AccountScope& scope,
                                                                    const recipes::Recipe& recipe,
                                                                    const std::filesystem::path& model_path,
                                                                    std::uint16_t port,
                                                                    const LaunchContext& context);

}  // namespace kelno::engine
