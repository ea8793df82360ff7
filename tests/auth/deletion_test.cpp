/*
 * Tests removing an account together with its private profile folder, the sweep of leftover
 * folders, and the tree-removal helper. ProfileDeleteTest builds a signed-out account with one
 * remembered session and a file in its profile. It also makes a folder outside the users tree
 * whose contents must survive every case. The checks show that rows and folder go together or both
 * stay. A link or non-folder on the path stops removal with nothing changed, and no '.deleting-'
 * entry is left in users afterwards.
 */
#include <unistd.h>

#include <functional>

#include "auth/profile_removal.hpp"
#include "auth/remember.hpp"
#include "auth_fixture.hpp"
#include "core/paths.hpp"

namespace kelno::test {
namespace {

using json = nlohmann::ordered_json;

class ProfileDeleteTest : public AuthTest {
protected:
    // A signed-out account "bob" with a remembered session and a file in its profile.
    void SetUp() override {
        AuthTest::SetUp();
        // Registering signs in. drop_session then empties the session store the way a restart
        // would, so the later remembered login starts from no active session.
        json a = register_user("bob");
        drop_session();
        // After the second drop, the sessions table holds just the remembered row, which
        // account_whole counts on.
        login("bob", "password1", true);
        drop_session();
        // The profile folder is named by the account id from the register answer.
        id = a["user"]["id"];
        profile = root() / "users" / id;
        write_file(profile / "memory.db", "private");
        outside = dir() / "outside";
        write_file(outside / "keep.txt", "not ours");
    }

    json remove(const std::string& password = "password1") {
        // The padded, upper-case login still finds "bob", and the answer carries the normalised
        // form.
        return ok("auth_profile_delete", {{"login", " BOB "}, {"password", password}});
    }
    std::string remove_error(const std::string& password = "password1") {
        return error_of("auth_profile_delete", {{"login", "bob"}, {"password", password}});
    }
    bool account_whole() {
        return count("SELECT COUNT(*) FROM users") == 1 && count("SELECT COUNT(*) FROM sessions") == 1;
    }
    // Any entry in users whose name starts with '.deleting-' counts as a leftover of a removal.
    bool no_leftovers() {
        for (const auto& e : fs::directory_iterator(root() / "users")) {
            if (e.path().filename().string().starts_with(".deleting-")) return false;
        }
        return true;
    }

    std::string id;
    fs::path profile, outside;
};

TEST_F(ProfileDeleteTest, RemovesRowsAndFolder) {
    EXPECT_EQ(remove().dump(), R"({"login":"bob","privateDataRemoved":true})");
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_TRUE(no_leftovers());
    EXPECT_EQ(count("SELECT COUNT(*) FROM users") + count("SELECT COUNT(*) FROM sessions"), 0);
    // Its remembered session went with the rows: the restore fails once and
    // forgets the file.
    EXPECT_EQ(error_of("auth_session"), "сессия недействительна");
    EXPECT_FALSE(fs::exists(remembered_session_path()));
}

TEST_F(ProfileDeleteTest, AccountWithoutAFolder) {
    fs::remove_all(profile);
    // A missing profile folder is no obstacle, and the answer still reports the private data as
    // removed.
    EXPECT_EQ(remove().dump(), R"({"login":"bob","privateDataRemoved":true})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
}

TEST_F(ProfileDeleteTest, RefusesWithoutTheRightPasswordOrWhileSignedIn) {
    // A wrong password and an unknown login give the same text, so the answer does not tell them
    // apart.
    EXPECT_EQ(remove_error("password2"), "неверный login или пароль");
    EXPECT_EQ(error_of("auth_profile_delete", {{"login", "nobody"}, {"password", "password1"}}),
              "неверный login или пароль");
    // Any active session, even a guest's, blocks removal of an account.
    json g = ok("auth_guest");
    EXPECT_EQ(remove_error(), "сначала завершите текущую сессию");
    EXPECT_TRUE(account_whole());
    EXPECT_TRUE(fs::exists(profile / "memory.db"));
}

// Each case arranges, checks, then undoes, so every case starts from the original layout. The
// undo's read of memory.db proves the moved folder came back intact.
TEST_F(ProfileDeleteTest, LinksAreRefusedAndLeftUntouched) {
    const std::string profile_link =
        "папка профиля является ссылкой или не является каталогом; удаление остановлено";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> undo;
        std::string error;
    } cases[] = {
        {"profile is a link",
         [&] {
             fs::rename(profile, outside / "moved");
             fs::create_directory_symlink(outside / "moved", profile);
         },
         [&] {
             fs::remove(profile);
             fs::rename(outside / "moved", profile);
         },
         profile_link},
        {"profile is a file",
         [&] {
             fs::rename(profile, outside / "moved");
             write_file(profile, "x");
         },
         [&] {
             fs::remove(profile);
             fs::rename(outside / "moved", profile);
         },
         profile_link},
        {"users is a link",
         [&] {
             fs::rename(root() / "users", outside / "users");
             fs::create_directory_symlink(outside / "users", root() / "users");
         },
         [&] {
             fs::remove(root() / "users");
             fs::rename(outside / "users", root() / "users");
         },
         "каталог пользователей является ссылкой или не является каталогом"},
    };
    for (const auto& c : cases) {
        c.arrange();
        EXPECT_EQ(remove_error(), c.error) << c.what;
        EXPECT_TRUE(account_whole()) << c.what;
        EXPECT_EQ(read_file(outside / "keep.txt"), "not ours") << c.what;
        // The offending link or file at the profile path itself is left in place.
        EXPECT_TRUE(fs::exists(fs::symlink_status(profile))) << c.what;
        c.undo();
        EXPECT_EQ(read_file(profile / "memory.db"), "private") << c.what;
    }
    EXPECT_TRUE(no_leftovers());
}

TEST_F(ProfileDeleteTest, ProfileResolvingOutsideUsersIsRefused) {
    // A profile path that is a real folder, but not one in this root's users.
    fs::path other_root = dir() / "other";
    fs::create_directories(other_root / "users");
    fs::rename(profile, other_root / "users" / id);
    // remove_profile_dir is called directly with a path that is a real folder but lies outside
    // root()/users.
    auto r = remove_profile_dir(other_root / "users" / id, root(), id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "папка профиля находится вне каталога пользователей");
    EXPECT_TRUE(fs::exists(other_root / "users" / id / "memory.db"));
}

TEST_F(ProfileDeleteTest, FailedRowDeletionPutsTheFolderBack) {
    auto d = db();
    // The trigger makes the users delete fail after the sessions delete has run.
    ASSERT_TRUE(
        d.exec("CREATE TRIGGER refuse BEFORE DELETE ON users "
               "BEGIN SELECT RAISE(ABORT, 'удаление запрещено'); END"));
    EXPECT_EQ(remove_error(), "удаление запрещено");
    // The sessions row is back as well, so both deletes share one transaction, and the folder is
    // restored after the failure.
    EXPECT_TRUE(account_whole());  // the sessions row deleted before it is back too
    EXPECT_EQ(read_file(profile / "memory.db"), "private");
    EXPECT_TRUE(no_leftovers());
}

TEST_F(ProfileDeleteTest, RowsGoneMeanwhileRollBack) {
    // A sessions row of an account whose users row is already gone.
    auto d = sqlite::Db::open(auth_db_path(), sqlite::OpenOptions{.foreign_keys = false});
    ASSERT_TRUE(d);
    ASSERT_TRUE(
        d->execute("INSERT INTO sessions (id, user_id, token_hash, remember_me, expires_at) "
                   "VALUES ('r', 'ghost', 'h', 1, datetime('now', '+1 days'))"));
    // With no users row to delete, the call fails. Its sessions delete is rolled back, and the
    // connection returns to autocommit with no transaction left open.
    auto r = delete_user_rows(*d, UserId{"ghost"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "профиль уже удалён или изменился");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE user_id = 'ghost'"), 1);
    EXPECT_TRUE(d->autocommit());
}

TEST_F(AuthTest, SweepRemovesLeftoversWithoutFollowingLinks) {
    const fs::path outside = dir() / "outside";
    write_file(outside / "keep.txt", "not ours");
    const fs::path guests = root() / "guest-sessions";
    const fs::path users = root() / "users";
    write_file(guests / "guest-1" / "data" / "secretary.db", "x");
    fs::create_directories(guests / "guest-2");
    fs::create_directory_symlink(outside, guests / "guest-2" / "link");
    write_file(users / ".deleting-a-b" / "memory.db", "x");
    fs::create_symlink(outside / "keep.txt", users / ".deleting-a-b" / "file-link");
    fs::create_directory_symlink(outside, users / ".deleting-link");
    write_file(users / "abc" / "memory.db", "kept");

    // Every guest folder and every '.deleting-' entry goes. Links inside them are removed as
    // links, their targets kept, and ordinary profile folders such as "abc" stay.
    sweep_leftover_profiles(app.sessions());
    EXPECT_TRUE(fs::is_empty(guests));
    EXPECT_FALSE(fs::exists(fs::symlink_status(users / ".deleting-a-b")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(users / ".deleting-link")));
    EXPECT_EQ(read_file(users / "abc" / "memory.db"), "kept");
    EXPECT_EQ(read_file(outside / "keep.txt"), "not ours");

    // A guest-sessions folder that is a link is not entered; the signed-in
    // guest's own folder is spared.
    fs::remove(guests);
    // With guest-sessions itself a link to outside, the sweep must not enter it.
    fs::create_directory_symlink(outside, guests);
    sweep_leftover_profiles(app.sessions());
    EXPECT_EQ(read_file(outside / "keep.txt"), "not ours");
    fs::remove(guests);
    // A guest sign-in makes a folder named by the guest id, which the next sweep spares.
    json g = ok("auth_guest");
    write_file(guests / "guest-old" / "x", "x");
    sweep_leftover_profiles(app.sessions());
    EXPECT_TRUE(fs::is_directory(guests / g["user"]["id"].get<std::string>()));
    EXPECT_FALSE(fs::exists(guests / "guest-old"));
}

TEST(RemoveTree, RemovesLinksNotTheirTargets) {
    // The process id keeps parallel runs from sharing the folder.
    const fs::path base = fs::temp_directory_path() / ("kelno-tree-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "target");
    write_file(base / "target" / "keep.txt", "keep");
    write_file(base / "tree" / "a" / "b" / "file", "x");
    fs::create_directory_symlink(base / "target", base / "tree" / "a" / "dir-link");
    fs::create_symlink(base / "target" / "keep.txt", base / "tree" / "file-link");
    fs::create_directory_symlink(base / "target", base / "top-link");

    EXPECT_TRUE(remove_tree(base / "tree"));
    EXPECT_FALSE(fs::exists(base / "tree"));
    EXPECT_TRUE(remove_tree(base / "top-link"));  // the link goes, not what it points to
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "top-link")));
    EXPECT_EQ(read_file(base / "target" / "keep.txt"), "keep");
    // A path that does not exist counts as success.
    EXPECT_TRUE(remove_tree(base / "missing"));
    fs::remove_all(base);
}

}  // namespace
}  // namespace kelno::test
