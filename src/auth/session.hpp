#pragma once
// The signed-in account as the rest of the program sees it, and the
// process-wide store that holds it. Exactly one session can be active.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/result.hpp"

namespace kelno {

// The signed-in user as commands see it. Never holds the token in clear.
struct Session {
    std::string user_id;       // names the profile folder
    std::string login;
    std::string display_name;
    std::string token_hash;    // hash_token of the session token
    bool guest = false;        // guest profiles live under "guest-sessions"

    bool operator==(const Session&) const = default;
};

// A freshly issued session: what sign-in, registration and guest entry hand
// to the store.
struct IssuedSession {
    std::string id;            // user id
    std::string login;
    std::string display_name;
    std::string token;         // in clear
    bool remember_me = false;
};

// The content of the session store.
struct ActiveSession {
    Session session;
    std::string token;         // in clear, needed to end the session
    bool remember_me = false;
};

// The managed state of the account module. It carries nothing itself: the
// signed-in session lives in the process-wide store below.
struct AuthState {};

// SHA-256 of the token's UTF-8 bytes, lower-case hex.
std::string hash_token(std::string_view token);

// 32 bytes from the system's cryptographic generator as 64 lower-case hex
// characters: session tokens, account ids, session row ids. Never fails
// quietly: when no generator answers, the program stops (a panic) rather than
// hand out a guessable token.
std::string random_token();

namespace session_store {

// Stores the issued session; refuses with "сначала завершите текущую сессию"
// while another one is active.
Status begin(const IssuedSession& issued, bool guest);

// Empties the store when `token` belongs to the stored session; otherwise
// "токен не соответствует активной сессии".
Status end(std::string_view token);

// A copy of the signed-in session, or "требуется вход в Kelno".
Result<Session> current();

// The whole stored entry (token and remember-me included), if any.
std::optional<ActiveSession> active();

// Succeeds only while nobody is signed in ("сначала завершите текущую сессию").
Status require_none();

// The store's generation: it grows by one whenever a session begins or ends,
// so two sign-ins of the same account still have different generations.
std::uint64_t generation();

}  // namespace session_store

// Ties work to the session that started it.
//
// Work that outlives the command that started it (a task on the pool, a
// download, an indexing job, a reply being generated) must never write into
// the profile of an account that signed in after its own one signed out. Such
// work captures a guard when it starts, builds its paths from the guard's
// session (user_paths(guard.session(), app_data_root())) rather than from
// whoever is signed in later, and asks still_current() right before each
// write into the profile, dropping its result when the answer is false. The
// check is cheap (one lock, no I/O). Logout ends the running work of the
// account before it ends the session, so the check only has to cover work that
// slipped past those stops.
class SessionGuard {
public:
    // The signed-in session, or "требуется вход в Kelno".
    static Result<SessionGuard> capture();

    const Session& session() const { return session_; }
    std::uint64_t generation() const { return generation_; }

    // True while the very session captured is still the signed-in one: false
    // after its logout, also when the same account has signed in again since.
    bool still_current() const;

private:
    SessionGuard(Session session, std::uint64_t generation)
        : session_(std::move(session)), generation_(generation) {}

    Session session_;
    std::uint64_t generation_ = 0;
};

}  // namespace kelno
