#pragma once
// The signed-in account as the rest of the program sees it. The store that
// holds it is the application's (auth/session_store.hpp).

#include <string>
#include <string_view>

#include "foundation/strong_alias.hpp"

namespace kelno {

// Texts that are easy to swap by mistake, each a type of its own.
using UserId = StrongAlias<struct UserIdTag, std::string>;              // names the profile folder
using Login = StrongAlias<struct LoginTag, std::string>;                // normalised login
using SessionToken = StrongAlias<struct SessionTokenTag, std::string>;  // in clear: never stored or logged
using TokenHash = StrongAlias<struct TokenHashTag, std::string>;        // what is stored of a token

// The signed-in user as commands see it. Never holds the token in clear.
struct Session {
    UserId user_id;
    Login login;
    std::string display_name;
    TokenHash token_hash;  // hash_token of the session token
    bool guest = false;    // guest profiles live under "guest-sessions"

    bool operator==(const Session&) const = default;
};

// A freshly issued session: what sign-in, registration and guest entry hand
// to the store.
struct IssuedSession {
    UserId id;
    Login login;
    std::string display_name;
    SessionToken token;
    bool remember_me = false;
};

// The content of the session store.
struct ActiveSession {
    Session session;
    SessionToken token;  // needed to end the session
    bool remember_me = false;
};

// SHA-256 of the token's UTF-8 bytes, lower-case hex.
TokenHash hash_token(const SessionToken& token);

// 32 bytes from the system's cryptographic generator as 64 lower-case hex
// characters: session tokens, account ids, session row ids. Never fails
// quietly: when no generator answers, the program stops (a panic) rather than
// hand out a guessable token.
std::string random_token();

}  // namespace kelno
