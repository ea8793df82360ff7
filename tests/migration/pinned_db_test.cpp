// A database opened through an opened folder stays in that folder, whatever
// is put in the folder's place afterwards.

#include "migration/pinned_db.hpp"

#include <fcntl.h>

#include "migration_env.hpp"

namespace kelno::test {
namespace {

using migration::open_pinned_db;

std::vector<std::string> texts(sqlite::Db& db) {
    std::vector<std::string> out;
    auto rows = db.prepare("SELECT x FROM t ORDER BY rowid");
    EXPECT_TRUE(rows) << rows.error();
    while (rows) {
        auto row = rows->step();
        EXPECT_TRUE(row) << row.error();
        if (!row || !*row) break;
        out.push_back(rows->column_text(0));
    }
    return out;
}

TEST_F(MigrationTest, PinnedDbStaysInTheOpenedFolder) {
    const fs::path data = dir() / "data";
    const fs::path secret = dir() / "secret";
    exec_db(data / "x.db", "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('original');");
    exec_db(secret / "x.db", "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('SECRET');");
    fs::create_symlink(secret / "x.db", data / "link.db");
    platform::UniqueFd folder(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);

    // WAL content of another connection is seen: the companions are found
    // beside the database in the opened folder.
    auto writer = sqlite::Db::open(data / "x.db");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(
        writer->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES ('wal');"));

    // The folder is swapped for a link to another folder after it was opened.
    fs::rename(data, dir() / "data.aside");
    fs::create_directory_symlink(secret, data);

    auto db = open_pinned_db(folder.get(), "x.db", data / "x.db", /*read_only=*/true);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(texts(*db), (std::vector<std::string>{"original", "wal"}));

    // A link as the database itself is refused, not followed.
    auto linked = open_pinned_db(folder.get(), "link.db", data / "link.db", /*read_only=*/true);
    if (linked) {
        auto rows = linked->exec("SELECT x FROM t");
        EXPECT_FALSE(rows) << "read through a link";
    } else {
        EXPECT_TRUE(linked.error().ends_with(": " + (data / "link.db").string())) << linked.error();
    }
}

}  // namespace
}  // namespace kelno::test
