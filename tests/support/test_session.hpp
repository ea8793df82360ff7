#pragma once
// Signed-in accounts for tests, begun straight in the session store (no
// account database involved).

#include <string>

#include "auth/session.hpp"
#include "lib/result.hpp"

namespace kelno::test {

// The session a test signs account `id` in with: login "login-<id>", name
// "Name <id>", token "tok-<id>".
inline IssuedSession issued_for(const std::string& id) {
    return IssuedSession{id, "login-" + id, "Name " + id, "tok-" + id, false};
}

// Ends whatever session the store holds, leaving it as a restart would.
inline void end_active_session() {
    if (auto active = session_store::active()) (void)session_store::end(active->token);
}

// A session a test began: ended by end(), or when the object goes.
class TestSession {
public:
    TestSession() = default;
    ~TestSession() { end(); }
    TestSession(const TestSession&) = delete;
    TestSession& operator=(const TestSession&) = delete;

    // Begins the session; on a refusal the session held before, if any, stays.
    Status begin(const IssuedSession& issued, bool guest = false) {
        auto st = session_store::begin(issued, guest);
        if (st) token_ = issued.token;
        return st;
    }
    Status begin(const std::string& id, bool guest = false) { return begin(issued_for(id), guest); }

    void end() {
        if (!token_.empty()) (void)session_store::end(token_);
        token_.clear();
    }

    bool active() const { return !token_.empty(); }
    const std::string& token() const { return token_; }

private:
    std::string token_;
};

}  // namespace kelno::test
