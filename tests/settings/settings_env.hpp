#pragma once
// A private data folder and a signed-in account for the settings tests, and
// a way to run a settings command as the page would.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "agent_modes/mode.hpp"
#include "app/app.hpp"
#include "core/account_scope.hpp"
#include "core/command.hpp"
#include "core/paths.hpp"
#include "core/session.hpp"
#include "settings/account_state.hpp"
#include "settings/commands.hpp"
#include "settings/store.hpp"
#include "support/command_call.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::testing {

namespace fs = std::filesystem;

using settings::AppSettings;
using settings::kStaleSettings;
using settings::normalize_settings;
using settings::serialize_settings;
using settings::settings_revision;
using settings::SettingsChange;
using settings::SettingsRewrite;

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appdata_.open("kelno-settings"));
        dir_ = appdata_.dir();
        sign_in("u1");
    }
    void TearDown() override {
        sign_out();
        appdata_.close();
    }

    // Signs `id` in; the store calls below then act for that account, also
    // after it has signed out (when they refuse to write).
    void sign_in(const std::string& id) {
        ASSERT_TRUE(session_.begin(id));
        scope_ = *app_.account();
    }
    void sign_out() { session_.end(); }

    AccountScope& account() { return *scope_; }

    // The store's calls for the account signed in last.
    Result<AppSettings> load_settings() { return settings::load_settings(account()); }
    Result<AppSettings> update_settings(const SettingsChange& change) {
        return settings::update_settings(account(), change);
    }
    Result<AppSettings> rewrite_settings(const SettingsRewrite& make) {
        return settings::rewrite_settings(account(), make);
    }
    Result<AppSettings> store_settings(AppSettings s) {
        return settings::store_settings(account(), std::move(s));
    }
    Result<AppSettings> reset_settings() { return settings::reset_settings(account()); }
    Status remove_settings() { return settings::remove_settings(account()); }
    Result<sqlite::Db> open_settings_db() { return settings::open_settings_db(account()); }
    Result<std::optional<AppSettings>> load_existing_settings() {
        return settings::load_existing_settings(account());
    }
    Status reload_session_state() { return settings::reload_session_state(app_, account()); }
    void restore_account_settings(bool db_existed, const std::optional<AppSettings>& previous) {
        settings::restore_account_settings(app_, account(), db_existed, previous);
    }
    void set_agent_mode(agent_modes::AgentMode mode) { app_.states.agent_mode.mode = mode; }
    agent_modes::AgentMode current_agent_mode() const { return app_.states.agent_mode.mode.load(); }

    fs::path profile() const { return dir_ / "Kelno" / "users" / "u1"; }
    fs::path settings_db() const { return profile() / "data" / "secretary.db"; }

    // Runs the command's entry and returns its one answer.
    CommandResult run(std::string_view name, std::string payload = "{}") {
        return test::run_command(settings::settings_command_entries(), app_, name, std::move(payload));
    }

    App app_;
    fs::path dir_;

private:
    test::TempAppdata appdata_;
    test::TestSession session_{app_};
    AccountHandle scope_;
};

}  // namespace kelno::testing
