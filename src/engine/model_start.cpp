/*
 * Starts the chat model for the signed-in account, away from the GUI thread. start_model_blocking
 * loads the settings and adopts an active external engine if there is one. Otherwise it orders the
 * tier's recipes with start_candidates, builds one LaunchContext with launch_context, and tries
 * the candidates in turn until start_sidecar_with_fallback returns a process. The task's stop
 * token is checked before each attempt and again under SidecarState's and ModelState's mutexes
 * before anything is published. spawn_model_start wraps one blocking start with the tray's begin
 * and end hooks.
 */
#include "engine/model_start.hpp"

#include <algorithm>
#include <system_error>

#include "chat/preflight.hpp"
#include "core/account_scope.hpp"
#include "core/app_context.hpp"
#include "core/session_store.hpp"
#include "engine/detection.hpp"
#include "engine/fallback.hpp"
#include "engine/sidecar.hpp"
#include "engine/tool_paths.hpp"
#include "foundation/thread_check.hpp"
#include "model_configs/model_config.hpp"
#include "profile/state.hpp"
#include "profile/store.hpp"
#include "settings/store.hpp"

namespace kelno::engine {
namespace fs = std::filesystem;

namespace {

// Uses the error-code overload, so a missing or unreadable path reads as false instead of
// throwing.
bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Uses exists rather than is_regular_file, so the preflight gate counts any entry at that name as
// present.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// This is the sort key for start_candidates: 0 for the active model's recipe, 1 for a verified
// recipe, 2 for the rest. With catalogue [A unverified, B verified] and A active, the order is A
// then B; with no active model it is B then A.
int start_candidate_rank(const recipes::Recipe& r, const std::optional<std::string>& active_model) {
    if (active_model && r.file == *active_model) return 0;
    return r.verified ? 1 : 2;
}

// Two problems give a header with the count 2, then blocks "1. …" and "2. …", each followed by its
// why and how lines.
std::string preflight_text(const chat::PreflightReport& report) {
    std::string out =
        "не удалось подготовить запуск, проблем: " + std::to_string(report.problems.size()) + "\n";
    for (std::size_t i = 0; i < report.problems.size(); ++i) {
        const auto& p = report.problems[i];
        out += "\n" + std::to_string(i + 1) + ". " + p.what + "\n   почему: " + p.why +
               "\n   что делать: " + p.how + "\n";
    }
    return out;
}

}  // namespace

LaunchContext launch_context(AccountScope& scope, const settings::AppSettings& s,
                             const profile::Profile& profile, const ServerLimits& limits,
                             std::stop_token stop) {
    LaunchContext c;
    // The lambda captures scope by reference, so the context must not outlive that AccountScope.
    c.model_config = [&scope](std::string_view file) { return model_configs::model_config_for(scope, file); };
    c.defaults = s.model_defaults;
    c.topology = cpu_topology_once();
    c.ram_mib = profile.hardware.ram_mb;
    // The GPU name stays unset when the profile records the no-GPU marker.
    if (profile.hardware.gpu_name != profile::kNoGpuName) c.gpu_name = profile.hardware.gpu_name;
    c.searched = llama_dir_candidates();
    c.limits = limits;
    c.stop = std::move(stop);
    return c;
}

std::vector<recipes::Recipe> start_candidates(std::span<const recipes::Recipe> tier_recipes,
                                              const std::optional<std::string>& active_model,
                                              const fs::path& models_dir) {
    std::vector<recipes::Recipe> out(tier_recipes.begin(), tier_recipes.end());
    // The outside recipe is added only when all of these hold: the active name passes
    // is_bare_file_name, no tier recipe names it, and it is a regular file in models_dir.
    if (active_model && is_bare_file_name(*active_model) &&
        std::ranges::none_of(out, [&](const recipes::Recipe& r) { return r.file == *active_model; }) &&
        regular_file(models_dir / *active_model)) {
        recipes::Recipe own;
        own.name = *active_model + " (вне каталога)";
        own.file = *active_model;
        // These settings come from the first tier recipe; with no tier recipes they are q8_0,
        // 16384 and no full GPU.
        own.kv_cache = tier_recipes.empty() ? "q8_0" : tier_recipes.front().kv_cache;
        own.context = tier_recipes.empty() ? 16384 : tier_recipes.front().context;
        own.full_gpu = !tier_recipes.empty() && tier_recipes.front().full_gpu;
        own.note = "модель не из каталога: контекст и KV-кэш взяты из профиля";
        out.insert(out.begin(), std::move(own));
    }
    // The sort is stable and keyed by rank, so recipes of equal rank keep their catalogue order.
    std::ranges::stable_sort(out, {},
                             [&](const recipes::Recipe& r) { return start_candidate_rank(r, active_model); });
    return out;
}

Result<ModelStatus> start_model_blocking(AppContext& app, AccountTask& task) {
    KELNO_CHECK_NOT_GUI();
    AccountScope& scope = *task.scope();
    SidecarState& sidecar = app.state<SidecarState>();
    ModelState& model = app.state<ModelState>();

    KELNO_ASSIGN_OR_RETURN(const settings::AppSettings s, settings::load_settings(scope));
    // An external engine skips the catalogue and the sidecar: its status is stored and returned as
    // it is.
    if (auto engine = active_external_engine(scope.paths(), s)) {
        ModelStatus status = external_engine_status(*engine);
        store_status(model, status);
        return status;
    }
    const profile::Profile profile = profile::current_profile(app.state<profile::ProfileState>(), scope);
    const profile::Tier tier = profile::effective_tier(profile);
    KELNO_ASSIGN_OR_RETURN(const recipes::Catalog catalog, recipes::load_recipe_catalog());
    const auto tier_recipes = catalog.recipes_for_tier(tier);
    // set_error keeps the other status fields, so a failed start leaves the rest of the previous
    // status visible.
    if (tier_recipes.empty()) {
        std::string error = "в каталоге нет рецептов для профиля " + std::string(profile::tier_name(tier));
        set_error(model, error);
        return fail(std::move(error));
    }
    const fs::path models = models_dir();
    // The comma expression runs create_directories and then tests ec. A folder that already exists
    // is not an error, and this failure is not stored in ModelState.
    if (std::error_code ec; (fs::create_directories(models, ec), ec)) {
        return fail("не удалось создать папку моделей: " + ec.message());
    }
    const std::vector<recipes::Recipe> candidates = start_candidates(tier_recipes, s.active_model, models);
    // Preflight problems block the start only when no candidate's file is present; otherwise each
    // candidate is still tried and its own failure is recorded.
    if (const auto report = chat::preflight_check(tier, catalog, models); !report.problems.empty()) {
        const bool any_file = std::ranges::any_of(candidates, [&](const recipes::Recipe& r) {
            return is_bare_file_name(r.file) && entry_exists(models / r.file);
        });
        if (!any_file) {
            std::string error = preflight_text(report);
            set_error(model, error);
            return fail(std::move(error));
        }
    }

    // The limits and port are copied under the lock, so launches that may take minutes do not hold
    // sidecar.mu.
    ServerLimits limits;
    std::uint16_t port = 0;
    {
        std::lock_guard lock(sidecar.mu);
        limits = sidecar.limits;
        port = sidecar.chat_port;
    }
    const LaunchContext context = launch_context(scope, s, profile, limits, task.stop_token());
    std::unique_ptr<SidecarProcess> started;
    std::string failures;
    // The first process that starts wins. Each failure is appended as "name — error", separated by
    // "; ", and a file name that is not bare fails without a launch.
    for (const auto& candidate : candidates) {
        // Checked before each attempt, so a logout does not lead to yet another launch.
        if (task.stop_requested()) return fail(std::string(kStartStopped));
        auto process =
            is_bare_file_name(candidate.file)
                ? start_sidecar_with_fallback(app, scope, candidate, models / candidate.file, port, context)
                : Result<std::unique_ptr<SidecarProcess>>(
                      fail("недопустимое имя файла модели: " + candidate.file));
        if (process) {
            started = std::move(*process);
            break;
        }
        if (!failures.empty()) failures += "; ";
        failures += candidate.name + " — " + process.error();
    }
    if (!started) {
        // When a stop was requested, the stopped error takes precedence over the collected
        // failures and is not stored as the model's error.
        if (task.stop_requested()) return fail(std::string(kStartStopped));
        std::string error = "ни один рецепт не запустился: " + failures;
        set_error(model, error);
        return fail(std::move(error));
    }

    // Marked before publishing, so idle time counts from this start.
    touch_model_activity();
    std::shared_ptr<SidecarProcess> replaced;
    {
        // Checked under the lock that the logout's stop step takes next: a
        // server that arrives after the logout began is ended, never kept.
        std::lock_guard lock(sidecar.mu);
        if (task.stop_requested()) return fail(std::string(kStartStopped));
        replaced = std::exchange(sidecar.process, std::shared_ptr<SidecarProcess>(std::move(started)));
        // The server held before ends here; a new one is already listening.
        replaced.reset();
    }
    // The status is read back through sidecar.process, because `started` has been moved into it.
    KELNO_ASSIGN_OR_RETURN(ModelStatus status, status_from_sidecar(sidecar));
    {
        std::lock_guard lock(model.mu);
        // Checked again under model.mu, so a start stopped after publishing never writes its
        // status.
        if (task.stop_requested()) return fail(std::string(kStartStopped));
        model.status = status;
    }
    return status;
}

Result<ModelStatus> spawn_model_start(AppContext& app) {
    // Returns before any tray hook runs when no account is signed in.
    KELNO_ASSIGN_OR_RETURN(AccountHandle account, account_of(app));
    AccountTask task = account->start_task();
    // The hooks are loaded once, and each may be null; start_ended runs after the blocking start
    // whatever its result.
    const ModelTrayHooks* tray = app.state<ModelState>().tray.load();
    if (tray != nullptr && tray->start_began != nullptr) tray->start_began(app);
    Result<ModelStatus> result = start_model_blocking(app, task);
    if (tray != nullptr && tray->start_ended != nullptr) tray->start_ended(app);
    return result;
}

}  // namespace kelno::engine
