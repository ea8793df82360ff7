/*
 * Checks how profile paths are built from a session and a data root, how the data root is chosen
 * from environment variables, and that the clock helper returns a current time. user_paths returns
 * a result that is empty with an error when the id cannot name a folder. app_data_root uses an
 * absolute APPDATA when it is set. Otherwise it uses an absolute XDG_DATA_HOME, and failing both
 * it uses HOME/.local/share. Empty or relative values are passed over.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_appdata.hpp"

namespace kelno {
namespace {

using test::ScopedEnv;

// Login, name and hash are fixed, so only the id and the guest flag differ between cases.
Session session_with(std::string id, bool guest = false) {
    return Session{UserId{std::move(id)}, Login{"login"}, "Name", TokenHash{"hash"}, guest};
}

TEST(UserPaths, RefusesBadProfileIds) {
    // The refused ids cover empty, dot names, both separators, a dot inside, a space, non-ASCII
    // letters and a newline. The accepted ones use only ASCII letters, digits, '-' and '_', so a
    // lone '-' or '_' passes.
    for (const char* id : {"", ".", "..", "a/b", "a\\b", "a.b", "a b", "имя", "../x", "a\nb"}) {
        auto paths = user_paths(session_with(id), "/data/Kelno");
        ASSERT_FALSE(paths) << '"' << id << '"';
        EXPECT_EQ(paths.error(), "недопустимый идентификатор профиля") << id;
    }
    for (const char* id : {"a", "User_01-x", "0123abcdef", "-", "_"}) {
        EXPECT_TRUE(user_paths(session_with(id), "/data/Kelno")) << id;
    }
}

TEST(UserPaths, LayoutOfUserAndGuest) {
    auto p = user_paths(session_with("u1"), "/r/Kelno");
    ASSERT_TRUE(p);
    // The settings database sits one level deeper, in data/, while the other files are direct
    // children of the profile folder.
    EXPECT_EQ(p->profile_dir, "/r/Kelno/users/u1");
    EXPECT_EQ(p->settings_db, "/r/Kelno/users/u1/data/secretary.db");
    EXPECT_EQ(p->memory_db, "/r/Kelno/users/u1/memory.db");
    EXPECT_EQ(p->attachments_dir, "/r/Kelno/users/u1/attachments");
    EXPECT_EQ(p->skills_dir, "/r/Kelno/users/u1/skills");
    EXPECT_EQ(p->permissions_file, "/r/Kelno/users/u1/permissions.json");
    EXPECT_EQ(p->profile_file, "/r/Kelno/users/u1/profile.json");
    EXPECT_EQ(p->migration_receipt, "/r/Kelno/users/u1/legacy-migration.json");
    // Models and runtimes hang off the root itself, not the profile, so every profile shares them.
    EXPECT_EQ(p->shared_models_dir, "/r/Kelno/models");
    EXPECT_EQ(p->shared_runtimes_dir, "/r/Kelno/data/runtimes");

    auto g = user_paths(session_with("u1", true), "/r/Kelno");
    ASSERT_TRUE(g);
    // A guest keeps the same id but lives under guest-sessions/ instead of users/, with the same
    // shared models folder.
    EXPECT_EQ(g->profile_dir, "/r/Kelno/guest-sessions/u1");
    EXPECT_EQ(g->shared_models_dir, "/r/Kelno/models");
}

TEST(AppDataRoot, FollowsEnvironmentAndIsNeverRelative) {
    // ScopedEnv sets a variable, or unsets it when given nullptr, for the scope it lives in, as
    // the inner block below relies on.
    ScopedEnv home("HOME", "/home/someone");
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    {
        ScopedEnv appdata("APPDATA", "/tmp/appdata");
        EXPECT_EQ(app_data_root(), "/tmp/appdata/Kelno");
    }
    struct Case {
        const char* appdata;
        const char* xdg;
        const char* expected;
    };
    // Each case runs with both variables set or cleared anew. An empty or relative value of either
    // one is skipped in favour of HOME/.local/share.
    for (const Case& c : {
             Case{nullptr, nullptr, "/home/someone/.local/share/Kelno"},
             Case{"", nullptr, "/home/someone/.local/share/Kelno"},
             Case{"relative", nullptr, "/home/someone/.local/share/Kelno"},
             Case{nullptr, "/xdg", "/xdg/Kelno"},
             Case{nullptr, "rel", "/home/someone/.local/share/Kelno"},
         }) {
        ScopedEnv appdata("APPDATA", c.appdata);
        ScopedEnv x("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(app_data_root(), c.expected) << (c.appdata ? c.appdata : "(unset)");
    }
    ScopedEnv appdata("APPDATA", nullptr);
    // With APPDATA and XDG_DATA_HOME unset and HOME empty, no fallback path is expected, only that
    // the result stays absolute.
    ScopedEnv nohome("HOME", "");
    EXPECT_TRUE(app_data_root().is_absolute());
}

TEST(UnixNow, IsCurrentTime) {
    auto now = unix_now_secs();
    // A fixed lower bound catches a result that is zero or far in the past.
    EXPECT_GT(now, 1'700'000'000u);
}

}  // namespace
}  // namespace kelno
