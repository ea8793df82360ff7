#pragma once
// The signed-in account as the rest of the program sees it, and the
// process-wide store that holds it. Exactly one session can be active.

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace session_store
}  // namespace kelno
