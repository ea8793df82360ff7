#pragma once
// A private data root per test holding what an older single-user install
// left there, a signed-in account, and the migration commands called as the
// page calls them.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/session.hpp"
#include "lib/app.hpp"
#include "lib/command_entries.hpp"
#include "lib/sqlite.hpp"

namespace kelno::test {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

inline void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a script on a database (created when missing).
inline void exec_db(const fs::path& path, std::string_view sql) {
    fs::create_directories(path.parent_path());
    auto db = sqlite::Db::open(path);
    ASSERT_TRUE(db) << db.error();
    auto st = db->exec(sql);
    ASSERT_TRUE(st) << st.error();
}

// The first column of every row, as text.
inline std::vector<std::string> column(const fs::path& path, std::string_view sql) {
    std::vector<std::string> out;
    auto db = sqlite::Db::open(path, {.mode = sqlite::OpenMode::ReadOnly});
    EXPECT_TRUE(db) << db.error();
    if (!db) return out;
    auto stmt = db->prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    if (!stmt) return out;
    while (stmt->step().value_or(false)) out.push_back(stmt->column_text(0));
    return out;
}

// Everything beneath `dir`, links not followed: "a/b" for a file, "a/" for a
// folder, "a@" for a link.
inline std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = fs::relative(it->path(), dir).string();
        auto st = it->symlink_status();
        if (fs::is_symlink(st)) rel += "@";
        else if (fs::is_directory(st)) rel += "/";
        out.insert(rel);
    }
    return out;
}

class MigrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kelno-migration-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        if (const char* old = std::getenv("APPDATA")) old_appdata_ = old;
        ::setenv("APPDATA", dir_.c_str(), 1);
        if (auto active = session_store::active()) (void)session_store::end(active->token);
        fs::create_directories(root());
        sign_in("u1");
    }

    void TearDown() override {
        sign_out();
        if (old_appdata_) ::setenv("APPDATA", old_appdata_->c_str(), 1);
        else ::unsetenv("APPDATA");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Signs in as sign-in does: the session, then the account's folders.
    void sign_in(const std::string& id, bool guest = false) {
        ASSERT_TRUE(session_store::begin(IssuedSession{id, "login-" + id, "Name " + id, "tok-" + id, false}, guest));
        token_ = "tok-" + id;
        const fs::path p = root() / (guest ? "guest-sessions" : "users") / id;
        for (const auto& sub : {p / "data", p / "attachments", p / "skills"}) fs::create_directories(sub);
    }
    void sign_out() {
        if (!token_.empty()) (void)session_store::end(token_);
        token_.clear();
    }

    fs::path dir() const { return dir_; }
    fs::path root() const { return dir_ / "Kelno"; }
    fs::path profile(const std::string& id = "u1") const { return root() / "users" / id; }
    fs::path marker() const { return root() / "legacy-migration-claimed"; }

    // A file of the older install, beneath the data root.
    void legacy(const fs::path& rel, std::string_view bytes) { write_file(root() / rel, bytes); }

    CommandResult call(std::string_view name, const ojson& payload = ojson::object()) {
        for (const auto& e : commands::implemented_entries()) {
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

    // The answer text; fails the test on an error answer.
    std::string ok(std::string_view name, const ojson& payload = ojson::object()) {
        auto r = call(name, payload);
        EXPECT_TRUE(r) << name << ": " << r.error();
        return r ? *r : std::string();
    }

    std::string error_of(std::string_view name, const ojson& payload = ojson::object()) {
        auto r = call(name, payload);
        EXPECT_FALSE(r) << name << " answered " << (r ? *r : "");
        return r ? std::string() : r.error();
    }

    std::string preview(const ojson& payload = ojson::object()) { return ok("legacy_migration_preview", payload); }

    App app;

private:
    fs::path dir_;
    std::string token_;
    std::optional<std::string> old_appdata_;
};

}  // namespace kelno::test
