/*
 * Tests the SQLite wrapper. It covers Db::open and its options, Statement binding and strict typed
 * getters, reading rows as tuples with query_row, next_row and read_row, scripts through exec,
 * parameterised execute with change counts, Transaction commit and rollback, busy timeouts and
 * backup. The fixture makes a temporary folder per test. open_ok stops the run if a database
 * cannot be opened. scalar reads the first column of the first row as text. Errors checked
 * throughout are the database's own message texts.
 */
#include "foundation/sqlite.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/temp_appdata.hpp"

namespace kelno::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::make_temp_dir("kelno-sqlite");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Abort after the EXPECT has printed the error, since without a Db nothing can be returned.
    Db open_ok(const fs::path& path, const OpenOptions& options = {}) {
        auto db = Db::open(path, options);
        EXPECT_TRUE(db) << db.error();
        if (!db) std::abort();
        return std::move(*db);
    }

    // The single value of a one-row, one-column query, as text.
    static std::string scalar(Db& db, const char* sql) {
        auto st = db.prepare(sql);
        if (!st) return "error: " + st.error();
        // step's Result holds false when there is no row; an error and no row both give "no row".
        auto row = st->step();
        if (!row || !*row) return "no row";
        return st->column_text(0);
    }

    fs::path dir_;
};

TEST_F(SqliteTest, BoundValuesComeBackWithTheirTypes) {
    Db db = open_ok(":memory:");
    // The column has no declared type, so each value keeps the type it was bound with.
    ASSERT_TRUE(db.exec("CREATE TABLE t (v)"));

    // The explicit length keeps the embedded NUL; the string is three bytes.
    const std::string with_nul("a\0b", 3);
    // Includes 0x00 and 0xff, so the blob is compared as raw bytes, not as text.
    const std::vector<std::uint8_t> bytes{0x00, 0xff, 0x10};
    struct Case {
        const char* what;
        std::function<Status(Statement&)> bind;
        ColumnType type;
        std::function<void(const Statement&)> check;
    };
    const std::vector<Case> cases = {
        {"int64 max", [](Statement& s) { return s.bind(1, std::numeric_limits<std::int64_t>::max()); },
         ColumnType::Integer,
         [](const Statement& s) {
             EXPECT_EQ(*s.get<std::int64_t>(0), std::numeric_limits<std::int64_t>::max());
         }},
        {"int64 min", [](Statement& s) { return s.bind(1, std::numeric_limits<std::int64_t>::min()); },
         ColumnType::Integer,
         [](const Statement& s) {
             EXPECT_EQ(*s.get<std::int64_t>(0), std::numeric_limits<std::int64_t>::min());
         }},
        {"bool", [](Statement& s) { return s.bind(1, true); }, ColumnType::Integer,
         [](const Statement& s) { EXPECT_EQ(*s.get<bool>(0), true); }},
        {"double", [](Statement& s) { return s.bind(1, 2.5); }, ColumnType::Real,
         [](const Statement& s) { EXPECT_EQ(*s.get<double>(0), 2.5); }},
        {"text", [](Statement& s) { return s.bind(1, "привет"); }, ColumnType::Text,
         [](const Statement& s) { EXPECT_EQ(*s.get<std::string>(0), "привет"); }},
        {"empty text is not NULL", [](Statement& s) { return s.bind(1, std::string_view()); },
         ColumnType::Text, [](const Statement& s) { EXPECT_EQ(*s.get<std::string>(0), ""); }},
        {"text with NUL", [&](Statement& s) { return s.bind(1, with_nul); }, ColumnType::Text,
         [&](const Statement& s) { EXPECT_EQ(*s.get<std::string>(0), with_nul); }},
        {"blob", [&](Statement& s) { return s.bind(1, Blob(bytes)); }, ColumnType::Blob,
         [&](const Statement& s) { EXPECT_EQ(*s.get<std::vector<std::uint8_t>>(0), bytes); }},
        {"empty blob is not NULL", [](Statement& s) { return s.bind(1, Blob()); }, ColumnType::Blob,
         [](const Statement& s) { EXPECT_TRUE(s.get<std::vector<std::uint8_t>>(0)->empty()); }},
        {"null", [](Statement& s) { return s.bind(1, nullptr); }, ColumnType::Null,
         [](const Statement& s) { EXPECT_EQ(*s.get<std::optional<std::string>>(0), std::nullopt); }},
        {"empty optional", [](Statement& s) { return s.bind(1, std::optional<std::int64_t>()); },
         ColumnType::Null,
         [](const Statement& s) { EXPECT_EQ(*s.get<std::optional<std::int64_t>>(0), std::nullopt); }},
        {"filled optional", [](Statement& s) { return s.bind(1, std::optional<std::string>("x")); },
         ColumnType::Text, [](const Statement& s) { EXPECT_EQ(*s.get<std::optional<std::string>>(0), "x"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied each case, so the SELECT sees only the row inserted here.
        ASSERT_TRUE(db.exec("DELETE FROM t"));
        // Parameters are numbered from 1, while getters below count columns from 0.
        auto ins = db.prepare("INSERT INTO t (v) VALUES (?1)");
        ASSERT_TRUE(ins) << ins.error();
        ASSERT_TRUE(c.bind(*ins));
        ASSERT_TRUE(ins->run());
        auto sel = db.prepare("SELECT v FROM t");
        ASSERT_TRUE(sel);
        auto row = sel->step();
        ASSERT_TRUE(row && *row);
        EXPECT_EQ(sel->column_type(0), c.type);
        // is_null is true exactly for the NULL cases, not for empty text or an empty blob.
        EXPECT_EQ(sel->is_null(0), c.type == ColumnType::Null);
        c.check(*sel);
        // The single row has been read, so the next step reports no row.
        EXPECT_FALSE(*sel->step());
    }
}

// Each getter must match the column's stored type exactly. The two shown exceptions are an integer
// read as double and an optional, which also accepts NULL. Errors name the type, index and column
// name.
TEST_F(SqliteTest, StrictGettersRefuseOtherTypes) {
    Db db = open_ok(":memory:");
    auto st = db.prepare("SELECT 7 AS n, 'x' AS s, NULL AS z, x'01' AS b, 1.5 AS r");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->get<std::string>(0).error(), "Invalid column type Integer at index: 0, name: n");
    EXPECT_EQ(st->get<std::int64_t>(1).error(), "Invalid column type Text at index: 1, name: s");
    EXPECT_EQ(st->get<std::string>(2).error(), "Invalid column type Null at index: 2, name: z");
    EXPECT_EQ(st->get<std::string>(3).error(), "Invalid column type Blob at index: 3, name: b");
    EXPECT_EQ(st->get<std::int64_t>(4).error(), "Invalid column type Real at index: 4, name: r");
    EXPECT_EQ(st->get<std::optional<std::string>>(1).value(), "x");
    // The optional accepts NULL, but a text column still fails for an integer optional.
    EXPECT_EQ(st->get<std::optional<std::int64_t>>(1).error(),
              "Invalid column type Text at index: 1, name: s");
    EXPECT_EQ(*st->get<double>(0), 7.0);  // an integer reads as a real
    // Only indexes 0 to 4 exist in this five-column row; 5 and -1 are refused with the same
    // message format.
    EXPECT_EQ(st->get<std::int64_t>(5).error(), "Invalid column index: 5");
    EXPECT_EQ(st->get<std::optional<std::int64_t>>(-1).error(), "Invalid column index: -1");
    // Past the last row nothing is readable, and nothing crashes.
    ASSERT_FALSE(*st->step());
    // Once stepping has run past the last row, every index counts as invalid, and column_text
    // gives an empty string.
    EXPECT_EQ(st->get<std::int64_t>(0).error(), "Invalid column index: 0");
    EXPECT_EQ(st->column_text(0), "");
}

// A row as text: "(a,b,...)", "none" when there is no row, or "error: <text>".
std::string cell(const std::string& v) { return v; }
std::string cell(std::int64_t v) { return std::to_string(v); }
std::string cell(bool v) { return v ? "true" : "false"; }
std::string cell(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}
std::string cell(const std::vector<std::uint8_t>& v) {
    static const char* const kHex = "0123456789abcdef";
    std::string out = "[";
    // High nibble then low, two hex digits per byte: {0x00, 0xff} gives "[00ff]".
    for (std::uint8_t b : v) (out += kHex[b >> 4]) += kHex[b & 15];
    return out + "]";
}
template <class T>
std::string cell(const std::optional<T>& v) {
    // An empty optional prints as "null", the way the NULL note column shows.
    return v ? cell(*v) : "null";
}
template <class... Ts>
std::string cells(const std::tuple<Ts...>& row) {
    return std::apply(
        [](const auto&... v) {
            std::string out;
            bool first = true;
            ((out += (first ? "" : ",") + cell(v), first = false), ...);
            return "(" + out + ")";
        },
        row);
}
template <class... Ts>
std::string shown(const Result<std::optional<std::tuple<Ts...>>>& r) {
    if (!r) return "error: " + r.error();
    // Three outcomes: the error text, "none" for no row, or the row's cells.
    return *r ? cells(**r) : "none";
}

// query_row binds its extra arguments as ?1, ?2, and so on. It returns nothing when no row
// matches, reads only the first row, and applies the strict getter rules per column. The first
// failing column is the one reported.
TEST_F(SqliteTest, RowsReadAsTuplesWithTheStrictGettersRules) {
    const fs::path file = dir_ / "rows.db";
    // A file, not :memory:, so a second connection can check locks at the end.
    Db db = open_ok(file);
    ASSERT_TRUE(
        db.exec("CREATE TABLE p (name TEXT, age INTEGER, score REAL, avatar BLOB, note TEXT);"
                "INSERT INTO p VALUES ('Аня', 30, 1.5, x'00ff', NULL), ('Боря', 41, 2, x'', 'x')"));
    auto person = [&](const char* name) {
        return shown(db.query_row<std::string, std::int64_t, double, std::vector<std::uint8_t>,
                                  std::optional<std::string>>(
            "SELECT name, age, score, avatar, note FROM p WHERE name = ?1", name));
    };
    struct Case {
        const char* what;
        std::function<std::string()> read;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"every type, NULL into an optional", [&] { return person("Аня"); }, "(Аня,30,1.5,[00ff],null)"},
        {"empty blob, a filled optional", [&] { return person("Боря"); }, "(Боря,41,2,[],x)"},
        {"no row", [&] { return person("Вера"); }, "none"},
        {"bool and an integer read as a real",
         [&] {
             // age > 35 yields the integer 1, read as bool; age 41 is an integer read as a real.
             return shown(db.query_row<bool, double>("SELECT age > 35, age FROM p WHERE name = ?1", "Боря"));
         },
         "(true,41)"},
        {"only the first row",
         [&] { return shown(db.query_row<std::string>("SELECT name FROM p ORDER BY age DESC")); }, "(Боря)"},
        {"a column of another type",
         [&] { return shown(db.query_row<std::string, std::string>("SELECT name, age FROM p")); },
         "error: Invalid column type Integer at index: 1, name: age"},
        {"the first bad column is the one told",
         [&] { return shown(db.query_row<std::int64_t, std::string>("SELECT name, age FROM p")); },
         "error: Invalid column type Text at index: 0, name: name"},
        {"NULL into a plain type",
         [&] { return shown(db.query_row<std::string>("SELECT note FROM p WHERE name = 'Аня'")); },
         "error: Invalid column type Null at index: 0, name: note"},
        {"an optional still checks the type",
         [&] {
             return shown(
                 db.query_row<std::optional<std::int64_t>>("SELECT note FROM p WHERE name = 'Боря'"));
         },
         "error: Invalid column type Text at index: 0, name: note"},
        {"more types than columns",
         [&] { return shown(db.query_row<std::string, std::string>("SELECT name FROM p")); },
         "error: Invalid column index: 1"},
        {"a statement that does not compile",
         [&] { return shown(db.query_row<std::string>("SELEC name FROM p")); },
         "error: near \"SELEC\": syntax error"},
        {"a parameter too many", [&] { return shown(db.query_row<std::string>("SELECT ?1", "a", "b")); },
         "error: column index out of range"},
        {"a failing step",
         [&] { return shown(db.query_row<std::int64_t>("SELECT abs(-9223372036854775808)")); },
         "error: integer overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.read(), c.want);
    }

    // Having read its first row the statement is finished: another connection
    // can take the write lock at once.
    Db other = open_ok(file, {.busy_timeout = 0ms});
    EXPECT_TRUE(other.exec("BEGIN EXCLUSIVE; COMMIT"));
}

TEST_F(SqliteTest, NextRowWalksTheRowsAndReadRowTheCurrentOne) {
    Db db = open_ok(":memory:");
    ASSERT_TRUE(
        db.exec("CREATE TABLE t (k TEXT, v INTEGER);"
                "INSERT INTO t VALUES ('a', 1), ('b', NULL), ('c', 3)"));
    auto st = db.prepare("SELECT k, v FROM t ORDER BY k");
    ASSERT_TRUE(st);
    std::vector<std::string> seen;
    for (;;) {
        // Each call steps and then reads; the Result holds nullopt once the rows are used up.
        auto row = st->next_row<std::string, std::optional<std::int64_t>>();
        ASSERT_TRUE(row) << row.error();
        if (!*row) break;
        seen.push_back(cells(**row));
        // The same row again, read without stepping.
        EXPECT_EQ(cells(st->read_row<std::string, std::optional<std::int64_t>>().value()), seen.back());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"(a,1)", "(b,null)", "(c,3)"}));
    // Past the end there is no current row.
    EXPECT_EQ(st->read_row<std::string>().error(), "Invalid column index: 0");

    // A strict type on the NULL row stops the walk with get's text.
    st->reset();
    std::string error;
    for (;;) {
        // The strict int64 column succeeds on row ('a', 1) and fails on ('b', NULL).
        auto row = st->next_row<std::string, std::int64_t>();
        if (!row) {
            error = row.error();
            break;
        }
        if (!*row) break;
    }
    EXPECT_EQ(error, "Invalid column type Null at index: 1, name: v");
}

TEST_F(SqliteTest, ScriptsRunWholeAndErrorsAreTheDatabasesOwnText) {
    Db db = open_ok(":memory:");
    ASSERT_TRUE(
        db.exec("CREATE TABLE a (x INTEGER PRIMARY KEY, y TEXT NOT NULL UNIQUE);\n"
                "CREATE INDEX IF NOT EXISTS a_y ON a(y);\n"
                "INSERT INTO a (y) VALUES ('one'), ('two');"));
    // changes counts the last statement, one INSERT of two rows; the ids are 1 and 2.
    EXPECT_EQ(db.changes(), 2);
    EXPECT_EQ(db.last_insert_rowid(), 2);

    // The script stops at the failing SELECT. The INSERT before it stays applied and the one after
    // never runs, so 'three' is present and 'four' is not.
    auto bad =
        db.exec("INSERT INTO a (y) VALUES ('three'); SELECT * FROM nope; INSERT INTO a (y) VALUES ('four')");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "no such table: nope");
    EXPECT_EQ(scalar(db, "SELECT group_concat(y, ',') FROM a"), "one,two,three");

    EXPECT_EQ(db.prepare("SELEC 1").error(), "near \"SELEC\": syntax error");
    // execute binds its trailing arguments as ?1, ?2, and so on.
    auto dup = db.execute("INSERT INTO a (y) VALUES (?1)", "one");
    EXPECT_EQ(dup.error(), "UNIQUE constraint failed: a.y");
    // The value is the number of rows changed: x <= 2 matches ids 1 and 2.
    EXPECT_EQ(db.execute("UPDATE a SET y = y || ?2 WHERE x <= ?1", 2, "!").value(), 2);
    auto st = db.prepare("SELECT ?1");
    ASSERT_TRUE(st);
    // The statement has only ?1, so index 2 is out of range.
    EXPECT_EQ(st->bind(2, 1).error(), "column index out of range");
}

TEST_F(SqliteTest, OpenFailuresNameTheFileAndReadOnlyRefusesWrites) {
    const fs::path missing_dir = dir_ / "no" / "such" / "x.db";
    // Opening with default options does not create missing folders, and the error names the path.
    EXPECT_EQ(Db::open(missing_dir).error(), "unable to open database file: " + missing_dir.string());
    const fs::path missing = dir_ / "missing.db";
    // ReadWrite without create refuses a missing file and, as checked next, leaves none behind.
    EXPECT_EQ(Db::open(missing, {.mode = OpenMode::ReadWrite}).error(),
              "unable to open database file: " + missing.string());
    EXPECT_FALSE(fs::exists(missing));

    const fs::path file = dir_ / "a.db";
    {
        Db db = open_ok(file);
        ASSERT_TRUE(db.exec("CREATE TABLE t (v); INSERT INTO t VALUES (1)"));
    }
    // A relative name that starts like a URI is still just a file name.
    const fs::path cwd = fs::current_path();
    // The relative name must resolve inside dir_. The old folder is restored before the assertion
    // so a failure cannot leave it changed.
    fs::current_path(dir_);
    auto uri_like = Db::open("file:t.db?mode=memory");
    fs::current_path(cwd);
    ASSERT_TRUE(uri_like) << uri_like.error();
    ASSERT_TRUE(uri_like->exec("CREATE TABLE t (v)"));
    // The whole string, colon and query included, became a file name, and no in-memory database
    // was made.
    EXPECT_TRUE(fs::exists(dir_ / "file:t.db?mode=memory"));

    Db ro = open_ok(file, {.mode = OpenMode::ReadOnly});
    EXPECT_EQ(scalar(ro, "SELECT v FROM t"), "1");
    EXPECT_EQ(ro.exec("INSERT INTO t VALUES (2)").error(), "attempt to write a readonly database");
}

TEST_F(SqliteTest, ConnectionSettingsAreApplied) {
    const fs::path file = dir_ / "wal.db";
    Db db = open_ok(file, {.busy_timeout = 1234ms, .wal = true});
    EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(db, "PRAGMA busy_timeout"), "1234");
    // Foreign keys are on by default here, since this open does not set them and the next open
    // turns them off.
    EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), "1");
    Db plain = open_ok(dir_ / "plain.db", {.foreign_keys = false});
    // Defaults are the delete journal mode and a 5000 ms busy timeout.
    EXPECT_EQ(scalar(plain, "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(scalar(plain, "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(scalar(plain, "PRAGMA foreign_keys"), "0");
}

TEST_F(SqliteTest, ForeignKeysAreEnforcedAndCascade) {
    Db db = open_ok(dir_ / "fk.db");
    ASSERT_TRUE(
        db.exec("CREATE TABLE users (id TEXT PRIMARY KEY);"
                "CREATE TABLE sessions (id TEXT PRIMARY KEY, user_id TEXT NOT NULL,"
                " FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE);"
                "INSERT INTO users VALUES ('u1'); INSERT INTO sessions VALUES ('s1', 'u1');"));
    // The referenced user does not exist, so the insert is refused.
    EXPECT_EQ(db.execute("INSERT INTO sessions VALUES ('s2', 'ghost')").error(),
              "FOREIGN KEY constraint failed");
    // One user row deleted; ON DELETE CASCADE removes its session too, as the count below shows.
    EXPECT_EQ(db.execute("DELETE FROM users WHERE id = ?1", "u1").value(), 1);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sessions"), "0");
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
    Db db = open_ok(dir_ / "tx.db");
    ASSERT_TRUE(db.exec("CREATE TABLE t (v TEXT)"));
    // Each kind runs the same two rounds: one dropped by destruction, one committed.
    for (auto kind : {TransactionKind::Deferred, TransactionKind::Immediate}) {
        {
            // tx is destroyed at the closing brace without commit, which rolls the insert back.
            auto tx = Transaction::begin(db, kind);
            ASSERT_TRUE(tx) << tx.error();
            ASSERT_TRUE(db.execute("INSERT INTO t VALUES ('dropped')"));
            EXPECT_FALSE(db.autocommit());
        }  // no commit
        EXPECT_TRUE(db.autocommit());
        {
            auto tx = Transaction::begin(db, kind);
            ASSERT_TRUE(tx);
            ASSERT_TRUE(db.execute("INSERT INTO t VALUES ('kept')"));
            ASSERT_TRUE(tx->commit());
            EXPECT_FALSE(tx->active());
            // The second commit fails with the database's own message.
            EXPECT_EQ(tx->commit().error(), "cannot commit - no transaction is active");
        }
    }
    // One 'kept' row per kind and no 'dropped' rows.
    EXPECT_EQ(scalar(db, "SELECT group_concat(v, ',') FROM t"), "kept,kept");

    // A transaction that a statement already ended (here by an explicit
    // ROLLBACK) is not ended twice.
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("ROLLBACK"));
    EXPECT_TRUE(tx->rollback());
    // Beginning again succeeds, so no transaction was left open.
    EXPECT_TRUE(Transaction::begin(db));
}

TEST_F(SqliteTest, LockedDatabaseFailsOnlyAfterTheBusyTimeout) {
    const fs::path file = dir_ / "busy.db";
    Db holder = open_ok(file);
    ASSERT_TRUE(holder.exec("CREATE TABLE t (v)"));
    // An immediate transaction takes the write lock at once and holds it until commit.
    auto lock = Transaction::begin(holder, TransactionKind::Immediate);
    ASSERT_TRUE(lock);

    Db writer = open_ok(file, {.busy_timeout = 150ms});
    auto start = std::chrono::steady_clock::now();
    auto r = writer.execute("INSERT INTO t VALUES (1)");
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "database is locked");
    // 140 ms rather than 150 ms leaves room for timer rounding.
    EXPECT_GE(waited, 140ms);

    // From now on the writer fails at once instead of waiting.
    ASSERT_TRUE(writer.set_busy_timeout(0ms));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(Transaction::begin(writer, TransactionKind::Immediate).error(), "database is locked");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);

    // A COMMIT that cannot get its lock leaves the transaction to be rolled back.
    ASSERT_TRUE(lock->commit());
    auto reader_tx = Transaction::begin(holder);
    ASSERT_TRUE(reader_tx);
    // Inside a deferred transaction this read takes a shared lock, held until reader_tx ends.
    EXPECT_EQ(scalar(holder, "SELECT count(*) FROM t"), "0");  // holds a read lock
    auto wtx = Transaction::begin(writer);
    ASSERT_TRUE(wtx);
    // The insert needs only a reserved lock, which can exist alongside the reader's shared lock.
    ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (2)"));
    // Committing needs the reader's lock gone. With a zero timeout it fails at once, and the
    // transaction stays open.
    EXPECT_EQ(wtx->commit().error(), "database is locked");
    EXPECT_TRUE(wtx->active());
    EXPECT_TRUE(wtx->rollback());
    EXPECT_TRUE(writer.autocommit());
}

// backup_to replaces the whole destination database with the source's content: the destination's
// own table is gone afterwards.
TEST_F(SqliteTest, BackupCopiesTheWholeDatabase) {
    Db src = open_ok(dir_ / "src.db");
    ASSERT_TRUE(
        src.exec("CREATE TABLE t (k TEXT, v BLOB); INSERT INTO t VALUES ('a', x'00ff'), ('b', NULL)"));
    const fs::path copy = dir_ / "copy.db";
    {
        Db dest = open_ok(copy);
        // A table that exists only in the destination, to show it is overwritten.
        ASSERT_TRUE(dest.exec("CREATE TABLE old (x); INSERT INTO old VALUES (1)"));
        ASSERT_TRUE(src.backup_to(dest));
    }
    // dest closed at the end of the scope above, so this reopens the finished copy.
    Db check = open_ok(copy, {.mode = OpenMode::ReadOnly});
    // quote shows the blob as X'00FF' and a NULL as NULL, so both values are checked exactly.
    EXPECT_EQ(scalar(check, "SELECT group_concat(k || ':' || quote(v), ',') FROM t"), "a:X'00FF',b:NULL");
    EXPECT_EQ(scalar(check, "SELECT count(*) FROM sqlite_master WHERE name = 'old'"), "0");

    // Into a read-only destination: the destination's message.
    EXPECT_EQ(src.backup_to(check).error(), "attempt to write a readonly database");
}

}  // namespace
}  // namespace kelno::sqlite
