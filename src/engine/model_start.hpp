#pragma once
// Starting the chat model: adopt an active outside server, or try the
// recipes of the machine's tier (the user's own model first when the
// catalogue does not name it, measured recipes before the others) one after
// the other, each with the runtime fallback, until one server is ready. That
// server goes into SidecarState (replacing, and so ending, one held before)
// and its status into ModelState.
//
// The start belongs to the signed-in account: it runs as a task of the
// account's scope, and a logout during the start ends the server it was
// bringing up instead of keeping it.

#include <stop_token>
#include <vector>

#include "engine/launch.hpp"
#include "engine/model_state.hpp"
#include "foundation/result.hpp"
#include "recipes/catalog.hpp"

namespace kelno {
class AccountScope;
class AccountTask;
class AppContext;
}  // namespace kelno

namespace kelno::engine {

// The order a start tries the recipes in: `tier_recipes` in catalogue order,
// led by a recipe of its own for `active_model` when it names an existing
// file of `models_dir` that no recipe names ("<file> (вне каталога)", KV
// cache, context and full-GPU flag of the tier's first recipe, else "q8_0",
// 16384 and off); then sorted stably: the active model's recipe, measured
// recipes, the rest.
std::vector<recipes::Recipe> start_candidates(std::span<const recipes::Recipe> tier_recipes,
                                              const std::optional<std::string>& active_model,
                                              const std::filesystem::path& models_dir);

// What every launch of a chat server for the account needs: the model's
// launch settings, the account's model defaults, the CPU topology, the
// machine's memory and GPU name from `profile`, the tools folders searched,
// the limits, and the stop token that ends a launch at logout.
LaunchContext launch_context(AccountScope& scope, const settings::AppSettings& s,
                             const profile::Profile& profile, const ServerLimits& limits,
                             std::stop_token stop);

// The whole start on the calling thread (never the GUI thread; it may take
// minutes). Errors, those marked * also stored as the model's error:
//   the settings' error; the catalogue's error;
//   * "в каталоге нет рецептов для профиля <tier>"
//   "не удалось создать папку моделей: <cause>"
//   * "не удалось подготовить запуск, проблем: <n>\n" and the numbered problems
//     (only when no candidate's model file is there)
//   * "ни один рецепт не запустился: <name — error; ...>"
//   kStartStopped (the account signed out meanwhile)
//   "модель не запущена" (the server was taken away right after its start)
Result<ModelStatus> start_model_blocking(AppContext& app, AccountTask& task);

// The start as the page and the tray ask for it: the tray's model item shows
// the start while it runs and the outcome after it, whatever the outcome.
// "требуется вход в Kelno" when nobody is signed in (the tray unchanged).
Result<ModelStatus> spawn_model_start(AppContext& app);

}  // namespace kelno::engine
