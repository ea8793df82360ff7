#pragma once
// A private data root per test (APPDATA points into a fresh temporary folder)
// and a way to call the account commands as the page does.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "auth/accounts.hpp"
#include "auth/auth_db.hpp"
#include "auth/commands.hpp"
#include "core/command_args.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::test {

// The account code under test.
using namespace ::kelno::auth;

namespace fs = std::filesystem;

class AuthTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(appdata_.open("kelno-auth")); }

    void TearDown() override {
        drop_session();
        appdata_.close();
    }

    // What a restart does to the session store: it starts empty.
    void drop_session() { end_active_session(app); }

    fs::path dir() const { return appdata_.dir(); }
    fs::path root() const { return appdata_.root(); }

    // Runs a command entry and gives its answer.
    CommandResult call(std::string_view name,
                       const nlohmann::ordered_json& payload = nlohmann::ordered_json::object()) {
        return run_command(auth_command_entries(), app, name, payload.dump());
    }

    // The answer as JSON; fails the test on an error answer.
    nlohmann::ordered_json ok(std::string_view name,
                              const nlohmann::ordered_json& payload = nlohmann::ordered_json::object()) {
        return parsed_answer<nlohmann::ordered_json>(name, call(name, payload));
    }

    // The error text of a call that must fail.
    std::string error_of(std::string_view name,
                         const nlohmann::ordered_json& payload = nlohmann::ordered_json::object()) {
        return error_text(name, call(name, payload));
    }

    nlohmann::ordered_json register_user(const std::string& login, const std::string& password = "password1",
                                         const std::string& name = "Имя") {
        return ok("auth_register", {{"login", login}, {"password", password}, {"displayName", name}});
    }

    nlohmann::ordered_json login(const std::string& login, const std::string& password = "password1",
                                 bool remember = false) {
        return ok("auth_login", {{"login", login}, {"password", password}, {"rememberMe", remember}});
    }

    void logout(const nlohmann::ordered_json& signed_in) {
        ok("auth_logout", {{"token", signed_in["token"]}});
    }

    sqlite::Db db() {
        auto d = sqlite::Db::open(auth_db_path());
        EXPECT_TRUE(d) << d.error();
        return std::move(*d);
    }

    std::int64_t count(std::string_view sql) {
        auto d = db();
        auto stmt = d.prepare(sql);
        EXPECT_TRUE(stmt) << stmt.error();
        EXPECT_TRUE(stmt->step().value_or(false));
        return stmt->column_int64(0);
    }

    App app;

private:
    TempAppdata appdata_;
};

inline bool is_hex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace kelno::test
