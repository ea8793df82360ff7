/*
 * Opens auth.db with its file made private before SQLite first opens it, and keeps the sessions
 * table to remembered sign-ins keyed by a token hash. Each open also ensures the schema and purges
 * expired rows, so callers see only live sessions. delete_user_rows removes an account's rows in
 * one transaction.
 */
#include "auth/auth_db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "auth/auth_schema.hpp"
#include "core/paths.hpp"

namespace kelno::auth {
namespace fs = std::filesystem;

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
    // With O_EXCL an existing file makes open fail and is then used as it stands; only a newly
    // made file gets 0600. The descriptor is closed at once, since SQLite opens the file itself.
    if (fd >= 0) ::close(fd);

    KELNO_ASSIGN_OR_RETURN(sqlite::Db db, sqlite::Db::open(path));
    KELNO_TRY(db.exec(auth_sql::kCreateSchema));
    KELNO_TRY(db.exec(auth_sql::kPurgeExpiredSessions));
    return db;
}

Result<IssuedSession> create_session(sqlite::Db& db, const UserId& user_id, const Login& login,
                                     const std::string& display_name, bool remember_me) {
    // The raw token goes back to the caller; only its hash is ever stored, and only for a
    // remembered session.
    IssuedSession issued{user_id, login, display_name, SessionToken{random_token()}, remember_me};
    if (remember_me) {
        KELNO_TRY(db.execute(auth_sql::kInsertRememberedSession, random_token(), user_id.value(),
                             hash_token(issued.token).value()));
    }
    return issued;
}

Status delete_session(sqlite::Db& db, const SessionToken& token) {
    KELNO_TRY(db.execute(auth_sql::kDeleteSessionByTokenHash, hash_token(token).value()));
    return {};
}

Status delete_user_rows(sqlite::Db& db, const UserId& user_id) {
    // The transaction rolls back when it goes out of scope uncommitted.
    KELNO_ASSIGN_OR_RETURN(auto tx, sqlite::Transaction::begin(db, sqlite::TransactionKind::Deferred));
    KELNO_TRY(db.execute(auth_sql::kDeleteSessionsOfUser, user_id.value()));
    KELNO_ASSIGN_OR_RETURN(const std::int64_t users, db.execute(auth_sql::kDeleteUser, user_id.value()));
    // The count is zero, for instance, when the account was deleted after its lookup; returning
    // here also undoes the session deletions above.
    if (users != 1) return fail("профиль уже удалён или изменился");
    return tx.commit();
}

}  // namespace kelno::auth
