/*
 * Holds the single signed-in session in one process-wide store behind a mutex. begin fills the
 * store and end empties it only for the matching token, and each of them bumps a generation
 * counter. current, active, require_none and generation read the store under the same lock.
 * SessionGuard takes the session and the generation together, so still_current can tell a later
 * sign-in of the same account apart from the one it captured. Tokens come from random_token, and
 * the Session copy that commands see keeps only their hash_token hash.
 */
#include "auth/session.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "lib/digest.hpp"
#include "lib/panic.hpp"

namespace kelno {
namespace {

// A panic anywhere ends the process, so the store can never be observed in a
// half-updated state by another thread; a plain mutex is enough.
struct Store {
    std::mutex mu;
    std::optional<ActiveSession> active;
    std::uint64_t generation = 0;  // bumped by every begin and end
};

// A function-local static is built on first use, and its start-up is thread-safe, so every caller
// shares one Store and one mutex.
Store& store() {
    static Store s;
    return s;
}

constexpr const char* kSessionActive = "сначала завершите текущую сессию";

}  // namespace

std::string hash_token(std::string_view token) { return sha256_hex(token); }

std::string random_token() {
    std::array<std::uint8_t, 32> bytes{};
    std::size_t have = 0;
    // getrandom may deliver fewer bytes than asked, so the loop adds them up. EINTR retries, and
    // any other error stops the loop with the buffer still short.
    while (have < bytes.size()) {
        ssize_t got = ::getrandom(bytes.data() + have, bytes.size() - have, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    // When getrandom fell short, RAND_bytes refills all 32 bytes, overwriting the partial ones.
    // Only when both sources fail does the program panic.
    if (have < bytes.size() && RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        panic("генератор случайных чисел недоступен");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : bytes) {
        // High nibble first: a byte 0xA7 becomes "a7", so 32 bytes always give exactly 64
        // characters.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

namespace session_store {

Status begin(const IssuedSession& issued, bool guest) {
    auto& s = store();
    std::lock_guard lock(s.mu);
    if (s.active) return fail(kSessionActive);
    s.active = ActiveSession{
        Session{issued.id, issued.login, issued.display_name, hash_token(issued.token), guest},
        issued.token, issued.remember_me};
    ++s.generation;
    return {};
}

Status end(std::string_view token) {
    auto& s = store();
    std::lock_guard lock(s.mu);
    // Only the hash is compared, so the store never has to compare clear tokens. With no active
    // session the call fails the same way.
    if (!s.active || s.active->session.token_hash != hash_token(token)) {
        return fail("токен не соответствует активной сессии");
    }
    s.active.reset();
    ++s.generation;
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

std::uint64_t generation() {
    auto& s = store();
    std::lock_guard lock(s.mu);
    return s.generation;
}

}  // namespace session_store

Result<SessionGuard> SessionGuard::capture() {
    auto& s = store();
    std::lock_guard lock(s.mu);
    if (!s.active) return fail("требуется вход в Kelno");
    return SessionGuard(s.active->session, s.generation);
}

bool SessionGuard::still_current() const {
    auto& s = store();
    std::lock_guard lock(s.mu);
    // A sign-out (generation 5 to 6) followed by a sign-in of the same user (6 to 7) keeps user_id
    // equal, but 7 differs from the captured 5, so the answer is false.
    return s.active && s.generation == generation_ && s.active->session.user_id == session_.user_id;
}

}  // namespace kelno
