#pragma once
// A private data root per test (APPDATA points into a fresh temporary folder)
// and a way to call the account commands as the page does.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/accounts.hpp"
#include "auth/auth_db.hpp"
#include "auth/commands.hpp"
#include "lib/app.hpp"
#include "lib/command_args.hpp"

namespace kelno::test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class AuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kelno-auth-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        if (const char* old = std::getenv("APPDATA")) old_appdata_ = old;
        ::setenv("APPDATA", dir_.c_str(), 1);
        drop_session();
    }

    void TearDown() override {
        drop_session();
        observe_logout_steps({});
        if (old_appdata_) ::setenv("APPDATA", old_appdata_->c_str(), 1);
        else ::unsetenv("APPDATA");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // What a restart does to the session store: it starts empty.
    static void drop_session() {
        if (auto active = session_store::active()) (void)session_store::end(active->token);
    }

    fs::path dir() const { return dir_; }
    fs::path root() const { return dir_ / "Kelno"; }

    // Runs a command entry and gives its answer.
    CommandResult call(std::string_view name, const nlohmann::ordered_json& payload = nlohmann::ordered_json::object()) {
        for (const auto& e : auth_command_entries()) {
            if (e.name != name) continue;
            CommandResult out = fail("no answer");
            Invocation inv;
            inv.name = std::string(name);
            inv.payload = payload.dump();
            inv.respond = [&](CommandResult r) { out = std::move(r); };
            e.entry(app, std::move(inv));
            return out;
        }
        ADD_FAILURE() << "no entry " << name;
        return fail("no entry");
    }

    // The answer as JSON; fails the test on an error answer.
    nlohmann::ordered_json ok(std::string_view name, const nlohmann::ordered_json& payload = nlohmann::ordered_json::object()) {
        auto r = call(name, payload);
        EXPECT_TRUE(r) << name << ": " << r.error();
        return r ? nlohmann::ordered_json::parse(*r) : nlohmann::ordered_json();
    }

    // The error text of a call that must fail.
    std::string error_of(std::string_view name, const nlohmann::ordered_json& payload = nlohmann::ordered_json::object()) {
        auto r = call(name, payload);
        EXPECT_FALSE(r) << name << " answered " << (r ? *r : "");
        return r ? std::string() : r.error();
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
    fs::path dir_;
    std::optional<std::string> old_appdata_;
};

inline bool is_hex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace kelno::test
