#pragma once
// The application's session store: at most one signed-in account, held as
// its open account scope (core/account_scope.hpp). The application context
// owns it; every member may be called from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/account_scope.hpp"
#include "core/session.hpp"
#include "foundation/result.hpp"

namespace kelno {

class SessionStore {
public:
    // Opens the scope of the issued session, with its profile paths under the
    // data root. Refuses with "сначала завершите текущую сессию" while another
    // session is active, and with the paths' error for an unusable user id.
    Result<AccountHandle> begin(const IssuedSession& issued, bool guest);

    // Empties the store when `token` belongs to the stored session, closing
    // its scope first if nobody has (the logout closes it earlier, with its
    // own observer); otherwise "токен не соответствует активной сессии".
    Status end(const SessionToken& token);

    // The signed-in account's scope, or "требуется вход в Kelno".
    Result<AccountHandle> current() const;

    // The whole stored entry (token and remember-me included), if any.
    std::optional<ActiveSession> active() const;

    // Succeeds only while nobody is signed in ("сначала завершите текущую сессию").
    Status require_none() const;

    // Runs for every scope begin() opens, before begin() hands it out: the
    // application registers the account's stop steps here. Set once, before
    // anybody signs in.
    void on_open(std::function<void(AccountScope&)> fn) { on_open_ = std::move(fn); }

private:
    std::function<void(AccountScope&)> on_open_;
    mutable std::mutex mu_;
    AccountHandle scope_;
};

class AppContext;

// The signed-in account's scope in `app`, or "требуется вход в Kelno".
Result<AccountHandle> account_of(const AppContext& app);

}  // namespace kelno
