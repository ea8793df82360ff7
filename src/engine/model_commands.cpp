/*
 * Serves the four chat-model commands and the stop_model helper. The status, stop and log paths
 * first call external_in_use, which loads the settings and picks the active outside server. When
 * one is active, the status comes from that server, a stop is refused and the log gets a fixed
 * message. Otherwise they work on the SidecarState and ModelState held in AppContext, reading
 * SidecarState fields under its mutex and refreshing the tray item after a status or a successful
 * stop.
 */
#include "engine/model_commands.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/account_scope.hpp"
#include "core/command_args.hpp"
#include "engine/model_start.hpp"
#include "engine/model_state.hpp"
#include "engine/sidecar.hpp"
#include "engine/stop.hpp"
#include "foundation/json.hpp"
#include "settings/store.hpp"

namespace kelno::engine {
namespace {

constexpr std::uint32_t kDefaultLogLines = 80;

// The outside server in use; settings that cannot be read mean none.
std::optional<ExternalEngine> external_in_use(AccountScope& scope) {
    // A settings read error is dropped here, so unreadable settings make these commands act on the
    // held sidecar.
    auto s = settings::load_settings(scope);
    return s ? active_external_engine(scope.paths(), *s) : std::nullopt;
}

std::string lines_json(const std::vector<std::string>& lines) {
    json::Writer w;
    w.begin_array();
    for (const auto& line : lines) w.value(line);
    w.end_array();
    return w.take();
}

ModelStatus model_status(AppContext& app, AccountScope& scope) {
    if (auto engine = external_in_use(scope)) return external_engine_status(*engine);
    SidecarState& sidecar = app.state<SidecarState>();
    ModelState& model = app.state<ModelState>();
    ServerLimits limits;
    {
        // The limits are copied under the lock and used after it is released.
        std::lock_guard lock(sidecar.mu);
        limits = sidecar.limits;
    }
    // A server that ended by itself replaces the status with its exit report.
    if (auto report = check_exit(sidecar, limits)) {
        clear_status(model);
        set_error(model, std::move(*report));
    } else if (!is_running(sidecar)) {
        // A stopped server clears the status only when it holds no error, so an earlier error
        // stays in the answer.
        if (!snapshot(model).error) clear_status(model);
    }
    refresh_tray_model_item(app);
    return snapshot(model);
}

std::vector<std::string> model_log(AppContext& app, AccountScope& scope, std::uint32_t lines) {
    if (external_in_use(scope)) {
        return {"журнал внешнего сервера Kelno не читает: он ведётся там, где сервер запущен"};
    }
    SidecarState& sidecar = app.state<SidecarState>();
    std::lock_guard lock(sidecar.mu);
    // No held process gives an empty list, not an error.
    if (!sidecar.process) return {};
    return log_tail(*sidecar.process->log, lines);
}

void invoke_start_model(AppContext& app, Invocation&& inv) {
    auto status = spawn_model_start(app);
    // spawn_model_start's error text becomes the command's failure unchanged.
    answer(inv, status ? CommandResult(model_status_json(*status)) : fail(std::move(status.error())));
}

void invoke_model_status(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    answer(inv, model_status_json(model_status(app, *account)));
}

void invoke_stop_model(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    const Status stopped = stop_model(app, *account);
    // The tray is refreshed only on success; a refusal for an outside server leaves it as it was.
    if (stopped) refresh_tray_model_item(app);
    answer_status(inv, stopped);
}

void invoke_model_log(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(lines, a->get("lines", json::optional(json::u32)));
    KELNO_ACCOUNT(account);
    // With no lines argument, 80 lines are asked for; any given u32 is passed on as it is.
    answer(inv, lines_json(model_log(app, *account, lines->value_or(kDefaultLogLines))));
}

constexpr std::array kEntries{
    NamedEntry{"model_log", &invoke_model_log},
    NamedEntry{"model_status", &invoke_model_status},
    NamedEntry{"start_model", &invoke_start_model},
    NamedEntry{"stop_model", &invoke_stop_model},
};

}  // namespace

Status stop_model(AppContext& app, AccountScope& scope) {
    // The check comes first, so with an outside server active the held sidecar and its status stay
    // untouched.
    if (external_in_use(scope))
        return fail("внешний сервер работает отдельно: остановите его там, где он запущен");
    stop_sidecar(app.state<SidecarState>());
    clear_model_status(app.state<ModelState>());
    return {};
}

std::span<const NamedEntry> model_command_entries() { return kEntries; }

}  // namespace kelno::engine
