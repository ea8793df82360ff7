/*
 * Checks the session store, which holds at most one session at a time. Beginning a session makes
 * it readable through require_login, session_store::active and current_user_paths, and a second
 * begin is refused while it lasts. Ending it takes that session's own raw token. A SessionGuard
 * captured from a session stays tied to it, even after the same account signs in again. Also
 * checks the token helpers: random_token gives lowercase hex and hash_token gives SHA-256 hex.
 */
#include <gtest/gtest.h>

#include "auth/session.hpp"
#include "lib/paths.hpp"

namespace kelno {
namespace {

TEST(SessionStore, BeginCurrentEnd) {
    ASSERT_TRUE(session_store::require_none());
    IssuedSession issued{"u1", "alice", "Alice", "tok-1", true};
    ASSERT_TRUE(session_store::begin(issued, false));

    auto s = require_login();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->user_id, "u1");
    // The stored session keeps only the hash of the token, while active() below still hands back
    // the raw token and the remember flag given to begin.
    EXPECT_EQ(s->token_hash, hash_token("tok-1"));
    EXPECT_NE(s->token_hash, "tok-1");
    EXPECT_FALSE(s->guest);
    auto active = session_store::active();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->token, "tok-1");
    EXPECT_TRUE(active->remember_me);

    auto paths = current_user_paths();
    ASSERT_TRUE(paths);
    // The per-user profile folder is named after the user id, u1 here.
    EXPECT_EQ(paths->profile_dir.filename(), "u1");

    // A second session cannot start while one is active.
    auto again = session_store::begin(IssuedSession{"u2", "bob", "Bob", "tok-2", false}, true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "сначала завершите текущую сессию");
    EXPECT_EQ(session_store::require_none().error(), "сначала завершите текущую сессию");

    // Only the session's own token ends it.
    auto wrong = session_store::end("tok-2");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "токен не соответствует активной сессии");
    ASSERT_TRUE(session_store::end("tok-1"));
    EXPECT_EQ(require_login().error(), "требуется вход в Kelno");
    // Once ended, the same token no longer matches anything, so a second end fails with the
    // mismatch error instead of succeeding again.
    EXPECT_EQ(session_store::end("tok-1").error(), "токен не соответствует активной сессии");
}

TEST(SessionStore, GuardFollowsTheVeryCapturedSession) {
    ASSERT_TRUE(session_store::require_none());
    EXPECT_EQ(SessionGuard::capture().error(), "требуется вход в Kelno");

    const IssuedSession alice{"u1", "alice", "Alice", "tok-a", false};
    ASSERT_TRUE(session_store::begin(alice, false));
    auto guard = SessionGuard::capture();
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->session().user_id, "u1");
    EXPECT_TRUE(guard->still_current());

    ASSERT_TRUE(session_store::end("tok-a"));
    EXPECT_FALSE(guard->still_current());
    // The same account signed in again is another session: work of the
    // first one must still not write.
    ASSERT_TRUE(session_store::begin(alice, false));
    // The guard compares its captured generation, not the account, so a new begin with identical
    // credentials does not make the old guard current again.
    EXPECT_FALSE(guard->still_current());
    auto fresh = SessionGuard::capture();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->still_current());
    EXPECT_NE(fresh->generation(), guard->generation());
    ASSERT_TRUE(session_store::end("tok-a"));
}

TEST(SessionStore, RandomTokensAreFreshHex) {
    const std::string a = random_token(), b = random_token();
    EXPECT_NE(a, b);
    for (const auto& t : {a, b}) {
        // 64 hex digits at two per byte encode 32 bytes. The find_first_not_of check also rules
        // out uppercase digits.
        ASSERT_EQ(t.size(), 64u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    }
}

TEST(SessionStore, HashTokenIsSha256Hex) {
    // These are the standard SHA-256 digests of empty input and of "abc", so hash_token is plain
    // SHA-256 rendered as lowercase hex.
    EXPECT_EQ(hash_token(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kelno
