/*
 * Holds at most one open account scope behind one mutex. begin() builds the session, keeping only
 * the token's hash, and installs its scope if the slot is empty. end() takes the scope out only
 * for the matching raw token, then closes it after the lock is released. current(), active() and
 * require_none() read the slot under the same lock.
 */
#include "core/session_store.hpp"

#include <utility>

#include "core/app_context.hpp"

namespace kelno {
namespace {

constexpr const char* kSessionActive = "сначала завершите текущую сессию";

}  // namespace

Result<AccountHandle> SessionStore::begin(const IssuedSession& issued, bool guest) {
    Session session{issued.id, issued.login, issued.display_name, hash_token(issued.token), guest};
    auto paths = user_paths(session, app_data_root());
    std::lock_guard lock(mu_);
    // This is checked under the lock, so of two racing begin() calls only one installs a scope. An
    // active session is reported before an unusable path.
    if (scope_) return fail(kSessionActive);
    if (!paths) return fail(std::move(paths.error()));
    scope_ = std::make_shared<AccountScope>(
        ActiveSession{std::move(session), issued.token, issued.remember_me}, std::move(*paths));
    // This runs while mu_ is held, so the callback must not call back into this store.
    if (on_open_) on_open_(*scope_);
    return scope_;
}

Status SessionStore::end(const SessionToken& token) {
    AccountHandle ended;
    {
        std::lock_guard lock(mu_);
        // Only the hash is stored, so the caller's raw token is hashed the same way before the
        // comparison.
        if (!scope_ || scope_->session().token_hash != hash_token(token)) {
            return fail("токен не соответствует активной сессии");
        }
        ended = std::move(scope_);
    }
    // Outside the store's lock: the scope's stop steps may take their time.
    ended->close();
    return {};
}

Result<AccountHandle> account_of(const AppContext& app) { return app.sessions().current(); }

Result<AccountHandle> SessionStore::current() const {
    std::lock_guard lock(mu_);
    if (!scope_) return fail("требуется вход в Kelno");
    return scope_;
}

std::optional<ActiveSession> SessionStore::active() const {
    std::lock_guard lock(mu_);
    if (!scope_) return std::nullopt;
    return scope_->active();
}

Status SessionStore::require_none() const {
    std::lock_guard lock(mu_);
    if (scope_) return fail(kSessionActive);
    return {};
}

}  // namespace kelno
