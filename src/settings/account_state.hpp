#pragma once
// Bringing the application's state in line with the signed-in account: its
// permission settings and the agent mode of its stored settings.

#include <optional>

#include "foundation/result.hpp"
#include "settings/record.hpp"

namespace kelno {
class AppContext;
class AccountScope;
}  // namespace kelno

namespace kelno::settings {

// The account's stored settings (normalised), but only when its settings
// database already exists: none when the file is missing or is no regular
// file, or when it has no row. Never creates the database; adds the settings
// table to one that lacks it. "требуется вход в Kelno" once the account has
// signed out.
Result<std::optional<AppSettings>> load_existing_settings(const AccountScope& scope);

// Reloads the permission record held in memory from the account's
// permissions.json (a file that cannot be read or parsed is the error, and the
// defaults stay held), then load_existing_settings.
Result<std::optional<AppSettings>> reload_account_state(AppContext& app, const AccountScope& scope);

// Makes the agent mode of `settings` current (the default record's mode when
// none; a text that names no mode gives "build").
void apply_agent_mode(AppContext& app, const std::optional<AppSettings>& settings);

// Reloads the account's state at sign-in: reload_account_state, then
// apply_agent_mode. Fails with the first error met; the agent mode is then
// left unchanged.
Status reload_session_state(AppContext& app, const AccountScope& scope);

// Puts the stored settings back after a failed import of older data: when
// the database existed before, `previous` is written again (normalised) or,
// when there was none, the stored record is removed. Then the permission
// settings are reloaded and the agent mode of `previous` applied. Every
// failure inside is dropped, so the agent mode is always set back.
void restore_account_settings(AppContext& app, AccountScope& scope, bool db_existed,
                              const std::optional<AppSettings>& previous);

// Puts the permission settings held in memory back to their defaults.
void reset_permission_settings(AppContext& app);

}  // namespace kelno::settings
