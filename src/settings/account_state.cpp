/*
 * Keeps the permission record in memory and the current agent mode in step with the signed-in
 * account's files. reload_session_state runs reload_account_state and then apply_agent_mode.
 * reload_account_state resets and reloads the permissions before it reads the settings database
 * through load_existing_settings. restore_account_settings rewrites or removes the stored record,
 * then reloads the permissions and applies the mode of the previous settings.
 */
#include "settings/account_state.hpp"

#include <filesystem>
#include <mutex>

#include "agent_modes/mode.hpp"
#include "core/account_scope.hpp"
#include "core/app_context.hpp"
#include "foundation/logging.hpp"
#include "foundation/sqlite.hpp"
#include "permissions/permission_record.hpp"
#include "settings/normalize.hpp"
#include "settings/settings_schema.hpp"
#include "settings/store.hpp"

namespace kelno::settings {
namespace {

// The account's permission record from its permissions.json. The held record
// is reset first, so a file that cannot be read leaves the defaults in place
// and never the previous account's grants.
Status reload_permission_settings(AppContext& app, const AccountScope& scope) {
    reset_permission_settings(app);
    KELNO_ASSIGN_OR_RETURN(permissions::PermissionRecord record,
                           permissions::load_account_permissions(scope));
    permissions::replace_permission_record(app.state<permissions::PermissionState>(), std::move(record));
    return {};
}

}  // namespace

Result<std::optional<AppSettings>> load_existing_settings(const AccountScope& scope) {
    // Checked first, so a signed-out account touches no file.
    if (!scope.still_current()) return fail("требуется вход в Kelno");
    const auto& path = scope.paths().settings_db;
    std::error_code ec;
    // An error while checking sets ec and counts as a missing file, so the database is then
    // neither opened nor created.
    if (!std::filesystem::is_regular_file(path, ec)) return std::optional<AppSettings>();

    sqlite::OpenOptions options;
    options.mode = sqlite::OpenMode::ReadWrite;  // the file exists; never create it
    options.foreign_keys = false;
    KELNO_ASSIGN_OR_RETURN(sqlite::Db db, sqlite::Db::open(path, options));
    // Run before the row is read, so a database without the table gives an empty result and not an
    // error.
    KELNO_TRY(db.exec(settings_sql::kCreateAppSettings));
    KELNO_ASSIGN_OR_RETURN(std::optional<AppSettings> row, read_settings_row(db, scope.paths()));
    if (!row) return std::optional<AppSettings>();
    return std::optional<AppSettings>(normalize_settings(std::move(*row)));
}

Result<std::optional<AppSettings>> reload_account_state(AppContext& app, const AccountScope& scope) {
    // Permissions come first, and an error there returns before the settings database is read.
    KELNO_TRY(reload_permission_settings(app, scope));
    return load_existing_settings(scope);
}

void apply_agent_mode(AppContext& app, const std::optional<AppSettings>& settings) {
    const std::string text = settings ? settings->agent_mode : AppSettings{}.agent_mode;
    app.state<agent_modes::AgentModeState>().mode.store(
        agent_modes::agent_mode_from_text(text).value_or(agent_modes::AgentMode::Build));
}

Status reload_session_state(AppContext& app, const AccountScope& scope) {
    KELNO_ASSIGN_OR_RETURN(const std::optional<AppSettings> settings, reload_account_state(app, scope));
    apply_agent_mode(app, settings);
    return {};
}

void restore_account_settings(AppContext& app, AccountScope& scope, bool db_existed,
                              const std::optional<AppSettings>& previous) {
    // Nothing is written when no database existed before, so no database is created for an account
    // that had none.
    if (db_existed) {
        std::string error;
        if (previous) {
            if (auto stored = store_settings(scope, *previous); !stored) error = stored.error();
        } else if (auto removed = remove_settings(scope); !removed) {
            error = removed.error();
        }
        // Write and remove failures both end in this single warning, and the function carries on.
        if (!error.empty()) log::warn(log::kLibTarget, "настройки не удалось вернуть", {{"error", error}});
    }
    (void)reload_permission_settings(app, scope);
    apply_agent_mode(app, previous);
}

void reset_permission_settings(AppContext& app) {
    permissions::replace_permission_record(app.state<permissions::PermissionState>(), {});
}

}  // namespace kelno::settings
