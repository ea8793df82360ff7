#pragma once
// A thin RAII layer over SQLite that every database of the program goes
// through: connections, scripts, prepared statements, transactions and the
// online backup.
//
// Error texts are the database's own message (sqlite3_errmsg) unchanged, so
// callers can put their own sentence in front of it. The only addition: a
// database that cannot be opened names its path ("unable to open database
// file: /path/to/db"), since the bare message does not say which file.
//
// Threads: a connection is opened in SQLite's serialized mode
// (SQLITE_OPEN_FULLMUTEX), so sharing one by mistake cannot corrupt memory.
// The intended use is still one connection per use: open it, work, drop it.
// A connection and its statements may move between threads but should be
// used by one thread at a time; otherwise the error text read after a failed
// call may belong to another thread's call.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kelno::sqlite {

enum class OpenMode {
    ReadWriteCreate,  // read-write, creating the file when missing (not its folder)
    ReadWrite,        // read-write, the file must exist
    ReadOnly,
};

struct OpenOptions {
    OpenMode mode = OpenMode::ReadWriteCreate;
    // How long a statement waits for another connection's lock before it
    // fails with "database is locked". Zero fails at once.
    std::chrono::milliseconds busy_timeout{5000};
    // PRAGMA foreign_keys=ON on every connection unless turned off here.
    bool foreign_keys = true;
    // PRAGMA journal_mode=WAL. A database that cannot use WAL (in memory,
    // read-only) keeps its journal mode; that is not an error.
    bool wal = false;
};

// A blob parameter. Text parameters are plain strings.
struct Blob {
    std::string_view bytes;
    Blob() = default;
    explicit Blob(std::string_view b) : bytes(b) {}
    explicit Blob(std::span<const std::uint8_t> b)
        : bytes(reinterpret_cast<const char*>(b.data()), b.size()) {}
};

enum class ColumnType { Integer, Real, Text, Blob, Null };

// "Integer", "Real", "Text", "Blob", "Null".
std::string_view column_type_name(ColumnType type);

class Statement;

class Db {
public:
    // Opens `path` (":memory:" for a private in-memory database). Folders are
    // not created: callers create them. Sets the busy timeout, foreign keys
    // and WAL as asked.
    static Result<Db> open(const std::filesystem::path& path, const OpenOptions& options = {});

    // Takes over a connection opened by open_connection (for example through
    // another VFS); it is closed with the Db.
    static Db adopt(sqlite3* db) { return Db(db); }

    Db(Db&& other) noexcept;
    Db& operator=(Db&& other) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    // Runs a whole script of statements separated by ';', stopping at the
    // first failure (statements before it stay done unless inside a
    // transaction).
    Status exec(std::string_view sql);

    // Compiles the first statement of `sql`.
    Result<Statement> prepare(std::string_view sql);

    // Prepares `sql`, binds `args` to ?1, ?2, ... and runs it to the end.
    // Gives the number of rows it changed.
    template <class... Args>
    Result<std::int64_t> execute(std::string_view sql, const Args&... args);

    // Prepares `sql`, binds `args` to ?1, ?2, ... and reads its first row as
    // Statement::next_row<Ts...>() does: none when there is no row. Later
    // rows are not read; the statement is finished on return, so it holds no
    // lock afterwards. Example:
    //     auto row = db.query_row<std::string, std::int64_t>(
    //         "SELECT name, age FROM people WHERE id = ?1", id);
    template <class... Ts, class... Args>
    Result<std::optional<std::tuple<Ts...>>> query_row(std::string_view sql, const Args&... args);

    Status set_busy_timeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds busy_timeout() const { return busy_timeout_; }

    // Rows changed by the latest INSERT, UPDATE or DELETE on this connection.
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    // False while a transaction is open.
    bool autocommit() const;

    // Copies the whole main database of this connection over `dest`'s main
    // database through SQLite's online backup. The text on failure is the
    // destination's message. Retries while a lock is held, for at most the
    // longer of the two busy timeouts.
    Status backup_to(Db& dest);

    // The current message of the connection (sqlite3_errmsg).
    std::string error_message() const;

    sqlite3* handle() const { return db_; }

private:
    explicit Db(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
    std::chrono::milliseconds busy_timeout_{0};
};

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1.
    Status bind_int64(int index, std::int64_t value);
    Status bind_double(int index, double value);
    Status bind_text(int index, std::string_view value);
    Status bind_blob(int index, std::string_view bytes);
    Status bind_null(int index);

    // bool and integers bind as INTEGER, floating values as REAL, strings as
    // TEXT, Blob as BLOB, nullptr / nullopt as NULL, std::optional as its
    // value or NULL.
    template <class T>
    Status bind(int index, const T& value);

    // Binds the arguments to ?1, ?2, ... in order.
    template <class... Args>
    Status bind_all(const Args&... args);

    // Advances to the next row: true when a row is ready, false at the end.
    Result<bool> step();
    // Steps to the end, ignoring rows.
    Status run();
    // Makes the statement ready to run again and clears its parameters.
    void reset();

    int column_count() const;
    std::string column_name(int col) const;
    ColumnType column_type(int col) const;
    bool is_null(int col) const;

    // Loose getters with SQLite's own conversions (NULL reads as 0 or "").
    // A column outside the current row (or no current row) reads as NULL.
    std::int64_t column_int64(int col) const;
    double column_double(int col) const;
    std::string column_text(int col) const;
    std::string column_blob(int col) const;

    // Strict getters: the value must have the asked type, else "Invalid
    // column type <actual> at index: <col>, name: <name>" ("Invalid column
    // index: <col>" when no such column is in the current row). T is
    // std::int64_t or bool (INTEGER), double (REAL or INTEGER),
    // std::string (TEXT), std::vector<std::uint8_t> (BLOB), or
    // std::optional of one of them (NULL gives nullopt).
    template <class T>
    Result<T> get(int col) const;

    // The first sizeof...(Ts) columns of the current row, column 0 as the
    // first type, each read as get<T> reads it; the error is that of the
    // first column that does not read. Call it after step() gave true.
    template <class... Ts>
    Result<std::tuple<Ts...>> read_row() const;

    // step(), then read_row<Ts...>() of the new row; none once the rows are
    // over. The errors are those of step() and read_row(). For a loop:
    //     for (;;) {
    //         KELNO_ASSIGN_OR_RETURN(auto row, stmt.next_row<std::string, bool>());
    //         if (!row) break;
    //         auto& [name, enabled] = *row;
    //         ...
    //     }
    template <class... Ts>
    Result<std::optional<std::tuple<Ts...>>> next_row();

    sqlite3_stmt* handle() const { return stmt_; }

private:
    template <class... Ts, std::size_t... I>
    Result<std::tuple<Ts...>> read_columns(std::index_sequence<I...>) const;

    friend class Db;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Status check_bind(int rc) const;
    std::string type_error(int col) const;
    bool has_type(int col, ColumnType type) const;
    bool valid_col(int col) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

enum class TransactionKind { Deferred, Immediate };

// An open transaction that rolls back when it goes out of scope uncommitted.
// The connection must outlive it.
class Transaction {
public:
    // BEGIN DEFERRED or BEGIN IMMEDIATE.
    static Result<Transaction> begin(Db& db, TransactionKind kind = TransactionKind::Deferred);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // COMMIT. When it fails the transaction stays open and is rolled back
    // by rollback() or the destructor. Fails when the transaction is already
    // over (committed, rolled back, or moved from).
    Status commit();
    // ROLLBACK. Does nothing when the transaction is already over.
    Status rollback();
    bool active() const { return db_ != nullptr; }

private:
    explicit Transaction(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// ---- templates -------------------------------------------------------------

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool dependent_false = false;
}  // namespace detail

template <class T>
Status Statement::bind(int index, const T& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, std::nullptr_t> || std::is_same_v<V, std::nullopt_t>) {
        return bind_null(index);
    } else if constexpr (detail::is_optional<V>::value) {
        if (!value) return bind_null(index);
        return bind(index, *value);
    } else if constexpr (std::is_same_v<V, Blob>) {
        return bind_blob(index, value.bytes);
    } else if constexpr (std::is_integral_v<V>) {
        return bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<V>) {
        return bind_double(index, static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return bind_text(index, std::string_view(value));
    } else {
        static_assert(detail::dependent_false<T>, "no SQLite binding for this type");
    }
}

template <class... Args>
Status Statement::bind_all(const Args&... args) {
    Status status;
    int index = 0;
    ((status = status ? bind(++index, args) : status), ...);
    return status;
}

template <class T>
Result<T> Statement::get(int col) const {
    if constexpr (detail::is_optional<T>::value) {
        if (valid_col(col) && is_null(col)) return T{};
        KELNO_ASSIGN_OR_RETURN(auto v, get<typename T::value_type>(col));
        return T{std::move(v)};
    } else {
        ColumnType want;
        if constexpr (std::is_same_v<T, double>) {
            if (has_type(col, ColumnType::Integer)) return column_double(col);
            want = ColumnType::Real;
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, bool>) {
            want = ColumnType::Integer;
        } else if constexpr (std::is_same_v<T, std::string>) {
            want = ColumnType::Text;
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
            want = ColumnType::Blob;
        } else {
            static_assert(detail::dependent_false<T>, "no SQLite column reader for this type");
        }
        if (!has_type(col, want)) return fail(type_error(col));
        if constexpr (std::is_same_v<T, double>) {
            return column_double(col);
        } else if constexpr (std::is_same_v<T, bool>) {
            return column_int64(col) != 0;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return column_int64(col);
        } else if constexpr (std::is_same_v<T, std::string>) {
            return column_text(col);
        } else {
            std::string b = column_blob(col);
            return std::vector<std::uint8_t>(b.begin(), b.end());
        }
    }
}

template <class... Ts, std::size_t... I>
Result<std::tuple<Ts...>> Statement::read_columns(std::index_sequence<I...>) const {
    // Braced initialisation reads the columns in order.
    std::tuple<Result<Ts>...> cols{get<Ts>(static_cast<int>(I))...};
    std::optional<std::string> error;
    auto first_error = [&](auto& col) {
        if (!error && !col) error = std::move(col.error());
    };
    (first_error(std::get<I>(cols)), ...);
    if (error) return fail(std::move(*error));
    return std::tuple<Ts...>{std::move(*std::get<I>(cols))...};
}

template <class... Ts>
Result<std::tuple<Ts...>> Statement::read_row() const {
    return read_columns<Ts...>(std::index_sequence_for<Ts...>{});
}

template <class... Ts>
Result<std::optional<std::tuple<Ts...>>> Statement::next_row() {
    KELNO_ASSIGN_OR_RETURN(bool has_row, step());
    if (!has_row) return std::optional<std::tuple<Ts...>>();
    KELNO_ASSIGN_OR_RETURN(auto row, read_row<Ts...>());
    return std::optional<std::tuple<Ts...>>(std::move(row));
}

template <class... Args>
Result<std::int64_t> Db::execute(std::string_view sql, const Args&... args) {
    KELNO_ASSIGN_OR_RETURN(Statement stmt, prepare(sql));
    KELNO_TRY(stmt.bind_all(args...));
    KELNO_TRY(stmt.run());
    return changes();
}

template <class... Ts, class... Args>
Result<std::optional<std::tuple<Ts...>>> Db::query_row(std::string_view sql, const Args&... args) {
    KELNO_ASSIGN_OR_RETURN(Statement stmt, prepare(sql));
    KELNO_TRY(stmt.bind_all(args...));
    return stmt.next_row<Ts...>();
}

// Low-level pieces shared with code that must open connections itself (for
// example through another VFS).

// The connection's last error text, SQLite's own message.
std::string message_of(sqlite3* db);

// Opens a raw connection with sqlite3_open_v2 flags and an optional VFS.
// The error is SQLite's message, with `shown` appended when the file cannot
// be opened; nothing is left open on failure.
Result<sqlite3*> open_connection(const std::string& name, int flags, const char* vfs,
                                 const std::filesystem::path& shown);

}  // namespace kelno::sqlite
