// The memory database: what an opening makes of a new, an existing and a
// re-created file, the connection's settings, the cutting of texts into
// chunks and a chunk's way into the full-text index.

#include "memory/memory_db.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/temp_appdata.hpp"

namespace kelno::memory {
namespace {

namespace fs = std::filesystem;

class MemoryDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::make_temp_dir("kelno-memory");
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ / "memory.db";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static std::set<std::string> names(sqlite::Db& db, const char* type) {
        std::set<std::string> out;
        auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
        EXPECT_TRUE(stmt) << stmt.error();
        EXPECT_TRUE(stmt->bind_all(std::string(type)));
        while (auto row = stmt->next_row<std::string>()) {
            if (!*row) break;
            out.insert(std::get<0>(**row));
        }
        return out;
    }

    static std::int64_t count(sqlite::Db& db, const std::string& table) {
        auto row = db.query_row<std::int64_t>("SELECT COUNT(*) FROM " + table);
        EXPECT_TRUE(row && *row) << (row ? "" : row.error());
        return row && *row ? std::get<0>(**row) : -1;
    }

    fs::path dir_;
    fs::path path_;
};

const std::set<std::string> kTables = {
    "memory_entities", "memory_relationships", "memory_facts",     "obs_traces", "obs_spans",
    "obs_metrics",     "memory_fts",           "memory_documents", "attachments"};

bool has_tables(const std::set<std::string>& tables, const std::set<std::string>& have) {
    for (const auto& t : tables)
        if (!have.contains(t)) return false;
    return true;
}

TEST_F(MemoryDbTest, ANewFileGetsEveryTableAndTheConnectionSettings) {
    auto db = open_memory_db(path_);
    ASSERT_TRUE(db) << db.error();
    const auto tables = names(*db, "table");
    EXPECT_TRUE(has_tables(kTables, tables));
    EXPECT_TRUE(names(*db, "index").contains("idx_attachments_created_at"));
    EXPECT_TRUE(names(*db, "index").contains("idx_obs_metrics_timestamp"));

    auto pragma = [&](const char* sql) {
        auto row = db->query_row<std::string>(sql);
        if (!row) return row.error();
        return *row ? std::get<0>(**row) : std::string("<none>");
    };
    auto pragma_int = [&](const char* sql) {
        auto row = db->query_row<std::int64_t>(sql);
        return row && *row ? std::get<0>(**row) : -1;
    };
    EXPECT_EQ(pragma_int("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(pragma_int("PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(pragma("PRAGMA journal_mode"), "delete");
}

TEST_F(MemoryDbTest, ForeignKeysRefuseOrphansAndCascade) {
    auto db = open_memory_db(path_);
    ASSERT_TRUE(db) << db.error();
    EXPECT_FALSE(db->execute("INSERT INTO obs_spans (trace_id, span_id, name) VALUES ('nope', 's0', 'x')"));
    ASSERT_TRUE(db->execute("INSERT INTO obs_traces (trace_id, name) VALUES ('t1', 'chat')"));
    ASSERT_TRUE(db->execute("INSERT INTO obs_spans (trace_id, span_id, name) VALUES ('t1', 's1', 'x')"));
    ASSERT_TRUE(
        db->execute("INSERT INTO obs_metrics (trace_id, span_id, name, value) VALUES ('t1', 's1', 'm', 1)"));
    ASSERT_TRUE(db->execute("DELETE FROM obs_traces WHERE trace_id = 't1'"));
    EXPECT_EQ(count(*db, "obs_spans"), 0);
    EXPECT_EQ(count(*db, "obs_metrics"), 0);
}

TEST_F(MemoryDbTest, ReopeningKeepsRowsAndAFileMadeAnewGetsItsTablesAgain) {
    {
        auto db = open_memory_db(path_);
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->execute(
            "INSERT INTO attachments (id, name, path, size_bytes, sha256) VALUES ('a', 'n', 'p', 1, 'a')"));
    }
    for (int round = 0; round < 2; ++round) {
        auto db = open_memory_db(path_);
        ASSERT_TRUE(db) << db.error();
        EXPECT_EQ(count(*db, "attachments"), 1);
    }

    // A table dropped behind the opener's back is there again at the next opening.
    {
        auto raw = sqlite::Db::open(path_);
        ASSERT_TRUE(raw) << raw.error();
        ASSERT_TRUE(raw->exec("DROP TABLE memory_facts"));
    }
    {
        auto db = open_memory_db(path_);
        ASSERT_TRUE(db) << db.error();
        EXPECT_TRUE(names(*db, "table").contains("memory_facts"));
        EXPECT_EQ(count(*db, "attachments"), 1);
    }

    // Deleted and made again (the file system may give the new file the old
    // inode number): a new, empty file with every table.
    for (int round = 0; round < 3; ++round) {
        fs::remove(path_);
        {
            auto raw = sqlite::Db::open(path_);  // an empty file at the same place
            ASSERT_TRUE(raw) << raw.error();
        }
        auto db = open_memory_db(path_);
        ASSERT_TRUE(db) << db.error();
        EXPECT_TRUE(has_tables(kTables, names(*db, "table"))) << "round " << round;
        EXPECT_EQ(count(*db, "attachments"), 0);
    }
}

TEST_F(MemoryDbTest, AFileThatCannotBeOpenedGivesTheDatabaseText) {
    auto db = open_memory_db(dir_ / "missing-folder" / "memory.db");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(),
              "unable to open database file: " + (dir_ / "missing-folder" / "memory.db").string());
}

TEST(ChunkText, CutsAtBlankLinesJoinsWhatFitsAndCutsLongParagraphsAtWords) {
    struct Case {
        std::string text;
        std::size_t max;
        std::vector<std::string> chunks;
    };
    const std::string cyr = "абвгд";  // 5 characters, 10 bytes
    const std::vector<Case> cases = {
        {"", 10, {}},
        {" \n\n \t\n ", 10, {}},
        {"aaaa\n\nbbbb\n\ncccc", 10, {"aaaa\n\nbbbb", "cccc"}},
        {"  aaaa  \n\n\n\n  bbbb ", 100, {"aaaa\n\nbbbb"}},
        {"ab cdefghij kl", 5, {"ab", "cdefg", "hij", "kl"}},
        {"one two three four", 9, {"one two", "three", "four"}},
        // a long paragraph stands alone between the chunks around it
        {"a\n\nxx yy zz ww\n\nb", 5, {"a", "xx yy", "zz ww", "b"}},
        // characters, not bytes
        {cyr + "\n\n" + cyr, 12, {cyr + "\n\n" + cyr}},
        {cyr + "\n\n" + cyr, 11, {cyr, cyr}},
        {cyr + cyr, 3, {"абв", "гда", "бвг", "д"}},
        // 0 counts as 1; white space never makes a chunk of its own
        {"ab c", 0, {"a", "b", "c"}},
        // a line break written as CR LF is no blank line; the paragraph's breaks become spaces when it is cut
        {"aa\r\n\r\nbb\r\ncc", 5, {"aa bb", "cc"}},
        // no-break spaces are white space
        {"\u00a0x\u00a0\n\ny", 10, {"x\n\ny"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chunk_text(c.text, c.max), c.chunks) << "text [" << c.text << "] max " << c.max;
    }
}

TEST_F(MemoryDbTest, AStoredChunkIsFoundByTheFullTextIndexUnderItsRowId) {
    auto db = open_memory_db(path_);
    ASSERT_TRUE(db) << db.error();
    auto first = insert_chunk(*db, "notes.md", "/p/notes.md", "первая строка про кошку", 0);
    ASSERT_TRUE(first) << first.error();
    auto second = insert_chunk(*db, "notes.md", "/p/notes.md", "вторая про собаку", 1);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*first, *second);

    auto hit = db->query_row<std::int64_t, std::string, std::string>(
        "SELECT rowid, title, source FROM memory_fts WHERE memory_fts MATCH ?1", std::string("собаку"));
    ASSERT_TRUE(hit && *hit) << (hit ? "no hit" : hit.error());
    EXPECT_EQ(std::get<0>(**hit), *second);
    EXPECT_EQ(std::get<1>(**hit), "notes.md");
    EXPECT_EQ(std::get<2>(**hit), "/p/notes.md");
    auto doc = db->query_row<std::string, std::int64_t>(
        "SELECT content, chunk_index FROM memory_documents WHERE id = ?1", *second);
    ASSERT_TRUE(doc && *doc);
    EXPECT_EQ(std::get<0>(**doc), "вторая про собаку");
    EXPECT_EQ(std::get<1>(**doc), 1);

    // A failing second row leaves no first one.
    ASSERT_TRUE(db->exec("DROP TABLE memory_fts"));
    EXPECT_FALSE(insert_chunk(*db, "t", "s", "c", 0));
    EXPECT_EQ(count(*db, "memory_documents"), 2);
}

}  // namespace
}  // namespace kelno::memory
