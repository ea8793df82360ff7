#include "auth/auth_db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/paths.hpp"

namespace kelno {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS users (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    login TEXT NOT NULL UNIQUE,\n"
    "    display_name TEXT NOT NULL,\n"
    "    password_hash TEXT NOT NULL,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    last_login_at TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS sessions (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    user_id TEXT NOT NULL,\n"
    "    token_hash TEXT NOT NULL UNIQUE,\n"
    "    remember_me INTEGER NOT NULL DEFAULT 0,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    expires_at TEXT,\n"
    "    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_sessions_user_id ON sessions(user_id);\n";

}  // namespace

fs::path auth_db_path() { return app_data_root() / "auth.db"; }

Result<sqlite::Db> open_auth_db() {
    const fs::path path = auth_db_path();
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(os_error_text(ec.value()));
    }
    // The file holds every account's password hash: create it private to this
    // user. SQLite gives its -wal and -shm companions the same mode.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);

    auto db = sqlite::Db::open(path);
    if (!db) return fail(std::move(db.error()));
    if (auto s = db->exec(kSchema); !s) return fail(std::move(s.error()));
    if (auto s = db->exec("DELETE FROM sessions WHERE expires_at IS NULL OR expires_at <= datetime('now')");
        !s) {
        return fail(std::move(s.error()));
    }
    return db;
}

Result<IssuedSession> create_session(sqlite::Db& db, const std::string& user_id,
                                     const std::string& login, const std::string& display_name,
                                     bool remember_me) {
    IssuedSession issued{user_id, login, display_name, random_token(), remember_me};
    if (remember_me) {
        auto done = db.execute(
            "INSERT INTO sessions (id, user_id, token_hash, remember_me, expires_at)\n"
            "                 VALUES (?1, ?2, ?3, 1, datetime('now', '+30 days'))",
            random_token(), user_id, hash_token(issued.token));
        if (!done) return fail(std::move(done.error()));
    }
    return issued;
}

Status delete_session(sqlite::Db& db, std::string_view token) {
    auto done = db.execute("DELETE FROM sessions WHERE token_hash = ?1", hash_token(token));
    if (!done) return fail(std::move(done.error()));
    return {};
}

Status delete_user_rows(sqlite::Db& db, const std::string& user_id) {
    // The transaction rolls back when it goes out of scope uncommitted.
    auto tx = sqlite::Transaction::begin(db, sqlite::TransactionKind::Deferred);
    if (!tx) return fail(std::move(tx.error()));
    if (auto done = db.execute("DELETE FROM sessions WHERE user_id = ?1", user_id); !done) {
        return fail(std::move(done.error()));
    }
    auto users = db.execute("DELETE FROM users WHERE id = ?1", user_id);
    if (!users) return fail(std::move(users.error()));
    if (*users != 1) return fail("профиль уже удалён или изменился");
    return tx->commit();
}

}  // namespace kelno
