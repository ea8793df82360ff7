#pragma once
// The signed-in account as the rest of the program sees it. The store that
// holds it is the application's (auth/session_store.hpp).

#include <string>
#include <string_view>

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

// SHA-256 of the token's UTF-8 bytes, lower-case hex.
std::string hash_token(std::string_view token);

// 32 bytes from the system's cryptographic generator as 64 lower-case hex
// characters: session tokens, account ids, session row ids. Never fails
// quietly: when no generator answers, the program stops (a panic) rather than
// hand out a guessable token.
std::string random_token();

}  // namespace kelno
