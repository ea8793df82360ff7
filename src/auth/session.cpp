#include "auth/session.hpp"

#include <mutex>

#include "lib/digest.hpp"

namespace kelno {
namespace {

// A panic anywhere ends the process, so the store can never be observed in a
// half-updated state by another thread; a plain mutex is enough.
struct Store {
    std::mutex mu;
    std::optional<ActiveSession> active;
};

Store& store() {
    static Store s;
    return s;
}

constexpr const char* kSessionActive = "сначала завершите текущую сессию";

}  // namespace

std::string hash_token(std::string_view token) { return sha256_hex(token); }

namespace session_store {

Status begin(const IssuedSession& issued, bool guest) {
    auto& s = store();
    std::lock_guard lock(s.mu);
    if (s.active) return fail(kSessionActive);
    s.active = ActiveSession{
        Session{issued.id, issued.login, issued.display_name, hash_token(issued.token), guest},
        issued.token, issued.remember_me};
    return {};
}

Status end(std::string_view token) {
    auto& s = store();
    std::lock_guard lock(s.mu);
    if (!s.active || s.active->session.token_hash != hash_token(token)) {
        return fail("токен не соответствует активной сессии");
    }
    s.active.reset();
    return {};
}

Result<Session> current() {
    auto& s = store();
    std::lock_guard lock(s.mu);
    if (!s.active) return fail("требуется вход в Kelno");
    return s.active->session;
}

std::optional<ActiveSession> active() {
    auto& s = store();
    std::lock_guard lock(s.mu);
    return s.active;
}

Status require_none() {
    auto& s = store();
    std::lock_guard lock(s.mu);
    if (s.active) return fail(kSessionActive);
    return {};
}

}  // namespace session_store
}  // namespace kelno
