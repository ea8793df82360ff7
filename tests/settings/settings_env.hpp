#pragma once
// A private data folder and a signed-in account for the settings tests, and
// a way to run a settings command as the page would.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "auth/session.hpp"
#include "lib/app.hpp"
#include "lib/command.hpp"
#include "lib/paths.hpp"
#include "settings/commands.hpp"
#include "support/command_call.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::testing {

namespace fs = std::filesystem;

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

    void sign_in(const std::string& id) { ASSERT_TRUE(session_.begin(id)); }
    void sign_out() { session_.end(); }

    fs::path profile() const { return dir_ / "Kelno" / "users" / "u1"; }
    fs::path settings_db() const { return profile() / "data" / "secretary.db"; }

    // Runs the command's entry and returns its one answer.
    CommandResult run(std::string_view name, std::string payload = "{}") {
        return test::run_command(settings_command_entries(), app_, name, std::move(payload));
    }

    App app_;
    fs::path dir_;

private:
    test::TempAppdata appdata_;
    test::TestSession session_;
};

}  // namespace kelno::testing
