#pragma once
// A private data root per test holding what an older single-user install
// left there, a signed-in account, and the migration commands called as the
// page calls them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/command_entries.hpp"
#include "core/command.hpp"
#include "core/session.hpp"
#include "foundation/sqlite.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::test {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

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
        if (fs::is_symlink(st))
            rel += "@";
        else if (fs::is_directory(st))
            rel += "/";
        out.insert(rel);
    }
    return out;
}

class MigrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appdata_.open("kelno-migration"));
        fs::create_directories(root());
        sign_in("u1");
    }

    void TearDown() override {
        sign_out();
        appdata_.close();
    }

    // Signs in as sign-in does: the session, then the account's folders.
    void sign_in(const std::string& id, bool guest = false) {
        ASSERT_TRUE(session_.begin(id, guest));
        const fs::path p = root() / (guest ? "guest-sessions" : "users") / id;
        for (const auto& sub : {p / "data", p / "attachments", p / "skills"}) fs::create_directories(sub);
    }
    void sign_out() { session_.end(); }

    fs::path dir() const { return appdata_.dir(); }
    fs::path root() const { return appdata_.root(); }
    fs::path profile(const std::string& id = "u1") const { return root() / "users" / id; }
    fs::path marker() const { return root() / "legacy-migration-claimed"; }

    // A file of the older install, beneath the data root.
    void legacy(const fs::path& rel, std::string_view bytes) { write_file(root() / rel, bytes); }

    CommandResult call(std::string_view name, const ojson& payload = ojson::object()) {
        return run_command(commands::implemented_entries(), app, name, payload.dump());
    }

    // The answer text; fails the test on an error answer.
    std::string ok(std::string_view name, const ojson& payload = ojson::object()) {
        return answer_text(name, call(name, payload));
    }

    std::string error_of(std::string_view name, const ojson& payload = ojson::object()) {
        return error_text(name, call(name, payload));
    }

    std::string preview(const ojson& payload = ojson::object()) {
        return ok("legacy_migration_preview", payload);
    }

    App app;

private:
    TempAppdata appdata_;
    TestSession session_{app};
};

}  // namespace kelno::test
