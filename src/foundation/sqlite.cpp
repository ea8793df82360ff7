#include "foundation/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <thread>

#include "foundation/thread_check.hpp"

namespace kelno::sqlite {
namespace {

// A pointer that is never null, so an empty text or blob binds as an empty
// value and not as NULL.
const char* non_null(std::string_view s) { return s.data() ? s.data() : ""; }

}  // namespace

std::string_view column_type_name(ColumnType type) {
    switch (type) {
        case ColumnType::Integer: return "Integer";
        case ColumnType::Real: return "Real";
        case ColumnType::Text: return "Text";
        case ColumnType::Blob: return "Blob";
        case ColumnType::Null: return "Null";
    }
    // Reached only for a value outside the enumerators, such as one made by a cast; it reads as
    // "Null".
    return "Null";
}

// ---- Connections -----------------------------------------------------------

std::string message_of(sqlite3* db) {
    const char* msg = sqlite3_errmsg(db);
    // A null message becomes empty text, so the string is never built from a null pointer.
    return msg ? msg : "";
}

Result<sqlite3*> open_connection(const std::string& name, int flags, const char* vfs,
                                 const std::filesystem::path& shown) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &raw, flags, vfs);
    if (rc != SQLITE_OK) {
        // A failed open may still return a handle carrying the detailed message; without one, only
        // the generic text for the code exists.
        std::string msg = raw ? message_of(raw) : sqlite3_errstr(rc);
        // Masking keeps the primary code, so extended CANTOPEN codes also get the path appended.
        if ((rc & 0xff) == SQLITE_CANTOPEN) msg += ": " + shown.string();
        // The handle is closed on failure too; closing a null handle does nothing.
        sqlite3_close_v2(raw);
        return fail(std::move(msg));
    }
    return raw;
}

// ---- Db --------------------------------------------------------------------

Result<Db> Db::open(const std::filesystem::path& path, const OpenOptions& options) {
    KELNO_CHECK_NOT_GUI();  // opening waits on the disk and on locks
    std::string name = path.native();
    // SQLite here is built to read "file:..." names as URIs with options
    // (mode, cache, vfs); a relative file that merely starts with "file:"
    // must open as that file.
    if (name.starts_with("file:")) name.insert(0, "./");
    // An embedded NUL would cut c_str() short and open a different file, so such a name is refused
    // with the text a missing file gets.
    if (name.find('\0') != std::string::npos) {
        return fail(std::string(sqlite3_errstr(SQLITE_CANTOPEN)) + ": " + path.string());
    }
    int flags = SQLITE_OPEN_FULLMUTEX;
    switch (options.mode) {
        case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
        case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
        case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    }
    // The caller's path is the one shown, not the "./"-prefixed name.
    KELNO_ASSIGN_OR_RETURN(sqlite3 * raw, open_connection(name, flags, nullptr, path));
    Db db(raw);
    KELNO_TRY(db.set_busy_timeout(options.busy_timeout));
    if (options.foreign_keys) KELNO_TRY(db.exec("PRAGMA foreign_keys=ON"));
    if (options.wal) KELNO_TRY(db.exec("PRAGMA journal_mode=WAL"));
    return db;
}

// The moved-from Db keeps its timeout value but no connection.
Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)), busy_timeout_(other.busy_timeout_) {}

Db& Db::operator=(Db&& other) noexcept {
    if (this != &other) {
        // The current connection is closed before the other one is taken over.
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        busy_timeout_ = other.busy_timeout_;
    }
    return *this;
}

// close_v2: statements still alive keep the connection until they are
// finalized, instead of the close failing and leaking it.
Db::~Db() { sqlite3_close_v2(db_); }

Status Db::exec(std::string_view sql) {
    char* err = nullptr;
    // sqlite3_exec needs a NUL-terminated string, hence the copy; an embedded NUL ends the script
    // at that point.
    int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err);
    if (rc == SQLITE_OK) return {};
    // The text from sqlite3_exec is preferred and must be released with sqlite3_free; without it
    // the connection's message is used.
    std::string msg = err ? err : message_of(db_);
    sqlite3_free(err);
    return fail(std::move(msg));
}

Result<Statement> Db::prepare(std::string_view sql) {
    // The length is passed as int, so a longer text is refused before the cast could wrap.
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) return fail(sqlite3_errstr(SQLITE_TOOBIG));
    sqlite3_stmt* stmt = nullptr;
    // No tail pointer is asked for: text after the first statement is ignored.
    int rc = sqlite3_prepare_v2(db_, non_null(sql), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(message_of(db_));
    }
    // An empty or comment-only text compiles to no statement; it then runs
    // as a statement without rows.
    return Statement(db_, stmt);
}

Status Db::set_busy_timeout(std::chrono::milliseconds timeout) {
    // Out-of-range values are clamped, not refused: -5 ms becomes 0 (fail at once). The stored
    // value is the clamped one that backup_to later uses.
    auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
    if (sqlite3_busy_timeout(db_, static_cast<int>(ms)) != SQLITE_OK) return fail(message_of(db_));
    busy_timeout_ = std::chrono::milliseconds(ms);
    return {};
}

std::int64_t Db::changes() const { return sqlite3_changes64(db_); }

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Db::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

std::string Db::error_message() const { return message_of(db_); }

Status Db::backup_to(Db& dest) {
    sqlite3_backup* backup = sqlite3_backup_init(dest.db_, "main", db_, "main");
    if (backup == nullptr) return fail(dest.error_message());
    // With timeouts of 5000 ms and 0 ms, locked steps are retried for up to 5 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::max(busy_timeout_, dest.busy_timeout_);
    int rc;
    for (;;) {
        // -1 asks for all remaining pages. SQLITE_OK means pages remain, so the loop sleeps 10 ms
        // and steps again. BUSY and LOCKED are retried only until the deadline, and any other code
        // ends the loop.
        rc = sqlite3_backup_step(backup, -1);
        if (rc == SQLITE_DONE) break;
        bool locked = rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
        if (rc == SQLITE_OK || (locked && std::chrono::steady_clock::now() < deadline)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        break;
    }
    // finish reports the step's failure on the destination connection.
    int finish_rc = sqlite3_backup_finish(backup);
    if (rc == SQLITE_DONE && finish_rc == SQLITE_OK) return {};
    // The destination's message is preferred when it holds an error; otherwise the generic text
    // for the failing code is used.
    if (sqlite3_errcode(dest.db_) != SQLITE_OK) return fail(dest.error_message());
    return fail(sqlite3_errstr(rc == SQLITE_DONE ? finish_rc : rc));
}

// ---- Statement -------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is finalized before the other one is taken over.
        sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Bind failures carry the connection's message, like every other error here.
Status Statement::check_bind(int rc) const {
    if (rc == SQLITE_OK) return {};
    return fail(message_of(db_));
}

Status Statement::bind_int64(int index, std::int64_t value) {
    // A statement compiled from empty or comment-only text has no parameters, so any index counts
    // as out of range.
    if (!stmt_) return fail(sqlite3_errstr(SQLITE_RANGE));
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_double(int index, double value) {
    if (!stmt_) return fail(sqlite3_errstr(SQLITE_RANGE));
    return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_text(int index, std::string_view value) {
    if (!stmt_) return fail(sqlite3_errstr(SQLITE_RANGE));
    return check_bind(
        sqlite3_bind_text64(stmt_, index, non_null(value), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_blob(int index, std::string_view bytes) {
    if (!stmt_) return fail(sqlite3_errstr(SQLITE_RANGE));
    return check_bind(sqlite3_bind_blob64(stmt_, index, non_null(bytes), bytes.size(), SQLITE_TRANSIENT));
}

Status Statement::bind_null(int index) {
    if (!stmt_) return fail(sqlite3_errstr(SQLITE_RANGE));
    return check_bind(sqlite3_bind_null(stmt_, index));
}

Result<bool> Statement::step() {
    // The empty statement runs as one without rows.
    if (!stmt_) return false;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    std::string msg = message_of(db_);
    // Leave no half-run statement holding its lock.
    sqlite3_reset(stmt_);
    return fail(std::move(msg));
}

Status Statement::run() {
    for (;;) {
        // Rows are read and dropped; the first failing step ends the loop with its error.
        KELNO_ASSIGN_OR_RETURN(bool row, step());
        if (!row) return {};
    }
}

void Statement::reset() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    // Without clearing, the next run would reuse the old parameter values, since reset keeps
    // bindings.
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string Statement::column_name(int col) const {
    // Bounded by the compiled column count, so a name is available even before any row is ready.
    if (!stmt_ || col < 0 || col >= column_count()) return {};
    const char* name = sqlite3_column_name(stmt_, col);
    return name ? name : "";
}

// sqlite3_data_count is zero when no row is current, so every column then counts as invalid and
// reads as NULL.
bool Statement::valid_col(int col) const { return stmt_ && col >= 0 && col < sqlite3_data_count(stmt_); }

ColumnType Statement::column_type(int col) const {
    if (!valid_col(col)) return ColumnType::Null;
    switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Real;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

bool Statement::is_null(int col) const { return column_type(col) == ColumnType::Null; }

bool Statement::has_type(int col, ColumnType type) const {
    return valid_col(col) && column_type(col) == type;
}

std::int64_t Statement::column_int64(int col) const {
    return valid_col(col) ? sqlite3_column_int64(stmt_, col) : 0;
}

double Statement::column_double(int col) const {
    return valid_col(col) ? sqlite3_column_double(stmt_, col) : 0.0;
}

std::string Statement::column_text(int col) const {
    if (!valid_col(col)) return {};
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    // The length is read after the text conversion, so it measures the converted text.
    int n = sqlite3_column_bytes(stmt_, col);
    // A NULL value gives a null pointer and reads as an empty string.
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::string Statement::column_blob(int col) const {
    if (!valid_col(col)) return {};
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::string Statement::type_error(int col) const {
    // The name is read only for a column valid in the current row.
    if (!valid_col(col)) return "Invalid column index: " + std::to_string(col);
    return "Invalid column type " + std::string(column_type_name(column_type(col))) +
           " at index: " + std::to_string(col) + ", name: " + column_name(col);
}

// ---- Transaction -----------------------------------------------------------

Result<Transaction> Transaction::begin(Db& db, TransactionKind kind) {
    // The Transaction exists only after BEGIN succeeds, so a failed BEGIN leaves nothing to roll
    // back.
    KELNO_TRY(db.exec(kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
    return Transaction(db.handle());
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
    if (this != &other) {
        (void)rollback();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Transaction::~Transaction() { (void)rollback(); }

Status Transaction::commit() {
    // SQLite's own text for a COMMIT without a transaction.
    if (!db_) return fail("cannot commit - no transaction is active");
    char* err = nullptr;
    int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, &err);
    // The text is copied before sqlite3_free releases it.
    std::string msg = rc == SQLITE_OK ? std::string() : err ? err : message_of(db_);
    sqlite3_free(err);
    // A failed COMMIT may leave the transaction open (a lock is held by
    // another connection): rollback() or the destructor then ends it.
    if (rc == SQLITE_OK || sqlite3_get_autocommit(db_)) db_ = nullptr;
    if (rc != SQLITE_OK) return fail(std::move(msg));
    return {};
}

Status Transaction::rollback() {
    if (!db_) return {};
    if (sqlite3_get_autocommit(db_)) {  // already ended (an error rolled it back)
        db_ = nullptr;
        return {};
    }
    char* err = nullptr;
    int rc = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, &err);
    std::string msg = rc == SQLITE_OK ? std::string() : err ? err : message_of(db_);
    sqlite3_free(err);
    // The pointer is cleared even when ROLLBACK fails, so the destructor never repeats it.
    db_ = nullptr;
    if (rc != SQLITE_OK) return fail(std::move(msg));
    return {};
}

}  // namespace kelno::sqlite
