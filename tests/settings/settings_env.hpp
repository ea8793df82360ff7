#pragma once
// A private data folder and a signed-in account for the settings tests, and
// a way to run a settings command as the page would.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auth/session.hpp"
#include "lib/app.hpp"
#include "lib/command.hpp"
#include "lib/paths.hpp"
#include "settings/commands.hpp"

namespace kelno::testing {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::path(::testing::TempDir()) / "kelno-settings-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        if (const char* old = std::getenv("APPDATA")) old_appdata_ = old;
        setenv("APPDATA", dir_.c_str(), 1);
        sign_in("u1");
    }
    void TearDown() override {
        sign_out();
        if (old_appdata_) setenv("APPDATA", old_appdata_->c_str(), 1); else unsetenv("APPDATA");
        fs::remove_all(dir_);
    }

    void sign_in(const std::string& id) {
        ASSERT_TRUE(session_store::begin(IssuedSession{id, "login-" + id, "Name " + id, "tok-" + id, false}, false));
        token_ = "tok-" + id;
    }
    void sign_out() {
        if (!token_.empty()) (void)session_store::end(token_);
        token_.clear();
    }

    fs::path profile() const { return dir_ / "Kelno" / "users" / "u1"; }
    fs::path settings_db() const { return profile() / "data" / "secretary.db"; }

    // Runs the command's entry and returns its one answer.
    CommandResult run(std::string_view name, std::string payload = "{}") {
        for (const auto& e : settings_command_entries()) {
            if (e.name != name) continue;
            std::optional<CommandResult> got;
            Invocation inv;
            inv.name = std::string(name);
            inv.payload = std::move(payload);
            inv.respond = [&](CommandResult r) { got = std::move(r); };
            e.entry(app_, std::move(inv));
            if (!got) return fail("no answer");
            return *got;
        }
        return fail("no entry " + std::string(name));
    }

    App app_;
    fs::path dir_;
    std::string token_;
    std::optional<std::string> old_appdata_;
};

}  // namespace kelno::testing
