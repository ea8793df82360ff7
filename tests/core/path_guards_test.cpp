// The account service path guards over a real data root with two accounts,
// a guest, the account store's files and links pointing across.

#include "core/path_guards.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "app/app_fixture.hpp"

namespace kelno::test {
namespace {

class PathGuardsTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        for (const char* file :
             {"auth.db", "users/me/notes.txt", "users/me/memory.db", "users/other/notes.txt",
              "users/other/data/secretary.db", "guest-sessions/g1/notes.txt", "attachments/a.txt"}) {
            fs::create_directories((root() / file).parent_path());
            std::ofstream(root() / file) << "x";
        }
        outside_ = dir() / "outside";
        fs::create_directories(outside_);
        std::ofstream(outside_ / "plain.txt") << "x";
        fs::create_symlink(root() / "auth.db", outside_ / "auth-link");
        fs::create_symlink("../other", me() / "to-other");
        // Dangling: its target does not exist yet, and writing through it creates it.
        fs::create_symlink("../other/planted.txt", me() / "dangling");
        fs::create_symlink(root() / "auth.db-wal", outside_ / "wal-link");
        fs::create_symlink("loop-b", outside_ / "loop-a");
        fs::create_symlink("loop-a", outside_ / "loop-b");
        fs::create_hard_link(root() / "auth.db", me() / "hard-auth");
    }

    fs::path me() const { return root() / "users" / "me"; }

    fs::path outside_;
};

TEST_F(PathGuardsTest, OtherAccountsProfilesAreGuarded) {
    struct Case {
        std::string path;
        bool guarded;
    };
    const std::string r = root().string();
    const Case cases[] = {
        {r + "/users/other/notes.txt", true},
        {r + "/users/other/data/secretary.db", true},
        {r + "/guest-sessions/g1/notes.txt", true},
        {r + "/users", true},
        {r + "/guest-sessions", true},
        // Not there yet: judged by where it would be created.
        {r + "/users/other/new/file.txt", true},
        {r + "/users/third", true},
        {r + "/users/me/../other/notes.txt", true},
        {r + "/users/me/to-other/notes.txt", true},
        {r + "/users/me/dangling", true},
        {r + "/users/me/notes.txt", false},
        {r + "/users/me/memory.db", false},
        {r + "/users/me", false},
        {r + "/users/me/new/deep/file.txt", false},
        {r + "/users/other/../me/notes.txt", false},
        {r + "/auth.db", false},
        {r, false},
        {outside_.string() + "/plain.txt", false},
        {outside_.string() + "/loop-a", false},  // cannot be reached at all
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_other_user_profile_path(me(), c.path), c.guarded) << c.path;
    }

    // Relative paths are taken from the working folder.
    const fs::path cwd = fs::current_path();
    fs::current_path(me());
    EXPECT_TRUE(is_other_user_profile_path(me(), "../other/notes.txt"));
    EXPECT_FALSE(is_other_user_profile_path(me(), "notes.txt"));
    fs::current_path(cwd);

    // An own profile that does not exist yet protects only itself.
    const fs::path ghost = root() / "users" / "ghost";
    EXPECT_TRUE(is_other_user_profile_path(ghost, me() / "notes.txt"));
    EXPECT_FALSE(is_other_user_profile_path(ghost, ghost / "new.txt"));
    // A guest's own folder is its own; the registered accounts are not.
    const fs::path guest = root() / "guest-sessions" / "g1";
    EXPECT_FALSE(is_other_user_profile_path(guest, guest / "notes.txt"));
    EXPECT_TRUE(is_other_user_profile_path(guest, me() / "notes.txt"));
}

TEST_F(PathGuardsTest, AccountStoreFilesAndFoldersAreGuarded) {
    struct Case {
        std::string path;
        bool guarded;
    };
    const std::string r = root().string();
    const Case cases[] = {
        {r + "/auth.db", true},
        {r + "/./users/../auth.db", true},
        {outside_.string() + "/auth-link", true},
        {me().string() + "/hard-auth", true},
        // Service files that do not exist (yet) may not be created either.
        {r + "/auth.db-wal", true},
        {outside_.string() + "/wal-link", true},
        {r + "/remembered-session.dpapi", true},
        {r + "/data/secretary.db-shm", true},
        {r + "/context", true},
        {r + "/attachments", true},
        {r + "/attachments/a.txt", true},
        {r + "/attachments/new/b.txt", true},
        {r + "/skills/s1/SKILL.md", true},
        {r, false},
        {r + "/auth.db.bak", false},
        {r + "/data", false},
        {r + "/models/m.gguf", false},
        {me().string() + "/memory.db", false},
        {me().string() + "/notes.txt", false},
        {outside_.string() + "/plain.txt", false},
        {outside_.string() + "/loop-a", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_account_service_path(c.path), c.guarded) << c.path;
}

}  // namespace
}  // namespace kelno::test
