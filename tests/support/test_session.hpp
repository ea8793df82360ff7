#pragma once
// Signed-in accounts for tests, begun straight in an application's session
// store (no account database involved).

#include <string>

#include "app/app.hpp"
#include "core/session_store.hpp"
#include "foundation/result.hpp"

namespace kelno::test {

// The session a test signs account `id` in with: login "login-<id>", name
// "Name <id>", token "tok-<id>".
inline IssuedSession issued_for(const std::string& id) {
    return IssuedSession{UserId{id}, Login{"login-" + id}, "Name " + id, SessionToken{"tok-" + id}, false};
}

// Ends whatever session `app` holds, leaving it as a restart would.
inline void end_active_session(App& app) {
    if (auto active = app.sessions().active()) (void)app.sessions().end(active->token);
}

// A session a test began in `app`: ended by end(), or when the object goes.
class TestSession {
public:
    explicit TestSession(App& app) : app_(app) {}
    ~TestSession() { end(); }
    TestSession(const TestSession&) = delete;
    TestSession& operator=(const TestSession&) = delete;

    // Begins the session; on a refusal the session held before, if any, stays.
    Status begin(const IssuedSession& issued, bool guest = false) {
        auto scope = app_.sessions().begin(issued, guest);
        if (!scope) return fail(std::move(scope.error()));
        token_ = issued.token.value();
        return {};
    }
    Status begin(const std::string& id, bool guest = false) { return begin(issued_for(id), guest); }

    void end() {
        if (!token_.empty()) (void)app_.sessions().end(SessionToken{token_});
        token_.clear();
    }

    bool active() const { return !token_.empty(); }
    const std::string& token() const { return token_; }

private:
    App& app_;
    std::string token_;
};

}  // namespace kelno::test
