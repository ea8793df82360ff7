#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/account_scope.hpp"
#include "core/paths.hpp"
#include "core/session_store.hpp"
#include "support/temp_appdata.hpp"

namespace kelno {
namespace {

TEST(SessionStore, BeginCurrentEnd) {
    test::TempAppdata appdata;
    ASSERT_TRUE(appdata.open("kelno-session"));
    SessionStore store;
    ASSERT_TRUE(store.require_none());
    EXPECT_EQ(store.current().error(), "требуется вход в Kelno");
    IssuedSession issued{UserId{"u1"}, Login{"alice"}, "Alice", SessionToken{"tok-1"}, true};
    auto scope = store.begin(issued, false);
    ASSERT_TRUE(scope) << scope.error();

    auto s = store.current();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->get(), scope->get());
    EXPECT_EQ((*s)->session().user_id, UserId{"u1"});
    EXPECT_EQ((*s)->session().token_hash, hash_token(SessionToken{"tok-1"}));
    EXPECT_NE((*s)->session().token_hash.value(), "tok-1");
    EXPECT_FALSE((*s)->session().guest);
    EXPECT_EQ((*s)->paths().profile_dir, appdata.root() / "users" / "u1");
    auto active = store.active();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->token.value(), "tok-1");
    EXPECT_TRUE(active->remember_me);

    // A second session cannot start while one is active.
    auto again =
        store.begin(IssuedSession{UserId{"u2"}, Login{"bob"}, "Bob", SessionToken{"tok-2"}, false}, true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "сначала завершите текущую сессию");
    EXPECT_EQ(store.require_none().error(), "сначала завершите текущую сессию");

    // Only the session's own token ends it, and ending it closes its scope.
    auto wrong = store.end(SessionToken{"tok-2"});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "токен не соответствует активной сессии");
    EXPECT_TRUE((*scope)->still_current());
    ASSERT_TRUE(store.end(SessionToken{"tok-1"}));
    EXPECT_FALSE((*scope)->still_current());
    EXPECT_EQ(store.current().error(), "требуется вход в Kelno");
    EXPECT_EQ(store.end(SessionToken{"tok-1"}).error(), "токен не соответствует активной сессии");

    // An id that cannot name a profile folder is refused before anything is stored.
    EXPECT_EQ(
        store.begin(IssuedSession{UserId{"../x"}, Login{"x"}, "X", SessionToken{"t"}, false}, false).error(),
        "недопустимый идентификатор профиля");
    EXPECT_TRUE(store.require_none());
}

// Work of an account never reaches the next one, even when the same account
// signs in again: every sign-in is a scope of its own.
TEST(AccountScope, WorkFollowsTheVeryScopeItStartedIn) {
    test::TempAppdata appdata;
    ASSERT_TRUE(appdata.open("kelno-scope"));
    SessionStore store;
    const IssuedSession alice{UserId{"u1"}, Login{"alice"}, "Alice", SessionToken{"tok-a"}, false};
    auto first = store.begin(alice, false);
    ASSERT_TRUE(first);
    AccountTask task = (*first)->start_task();
    bool stopped_by_callback = false;
    std::stop_callback on_stop(task.stop_token(), [&] { stopped_by_callback = true; });
    EXPECT_TRUE(task.can_write());

    ASSERT_TRUE(store.end(SessionToken{"tok-a"}));
    EXPECT_TRUE(task.stop_requested());
    EXPECT_TRUE(stopped_by_callback);
    EXPECT_FALSE(task.can_write());

    auto second = store.begin(alice, false);
    ASSERT_TRUE(second);
    EXPECT_NE(second->get(), first->get());
    EXPECT_FALSE(task.can_write());
    // The old scope's data stays readable for the work that holds it.
    EXPECT_EQ(task.scope()->session().user_id.value(), "u1");
    // A task started on a closed scope starts stopped.
    EXPECT_TRUE((*first)->start_task().stop_requested());
    EXPECT_TRUE((*second)->start_task().can_write());
    ASSERT_TRUE(store.end(SessionToken{"tok-a"}));
}

// One signed-in account "u1" (token "t") in a private data root.
class ScopeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appdata_.open("kelno-scope"));
        auto begun =
            store.begin(IssuedSession{UserId{"u1"}, Login{"a"}, "A", SessionToken{"t"}, false}, false);
        ASSERT_TRUE(begun) << begun.error();
        scope = *begun;
    }

    SessionStore store;
    AccountHandle scope;

private:
    test::TempAppdata appdata_;
};

TEST_F(ScopeTest, CloseStopsTasksThenRunsStepsInOrderOnce) {
    AccountTask work = scope->start_task();
    std::vector<std::string> ran;
    scope->add_stop_step("first", [&] {
        // Every task has been asked to stop before the first step runs.
        ran.push_back(work.stop_requested() ? "first after stop" : "first before stop");
    });
    scope->add_stop_step("second", [&] { ran.push_back("second"); });
    std::vector<std::string> heard;
    scope->close([&](std::string_view step) { heard.emplace_back(step); });
    scope->close([&](std::string_view step) { heard.emplace_back(step); });
    EXPECT_EQ(ran, (std::vector<std::string>{"first after stop", "second"}));
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "second"}));
    // The store still holds the closed scope until the session ends; ending
    // it runs nothing again.
    ASSERT_TRUE(store.end(SessionToken{"t"}));
    EXPECT_EQ(ran.size(), 2u);
}

// A stop reaches only the generations running when it is asked for.
TEST_F(ScopeTest, StopGenerationsIsPerGeneration) {
    AccountTask other = scope->start_task();
    {
        AccountTask first = scope->start_task(AccountScope::TaskKind::Generation);
        scope->stop_generations();
        EXPECT_TRUE(first.stop_requested());
    }
    AccountTask second = scope->start_task(AccountScope::TaskKind::Generation);
    EXPECT_FALSE(second.stop_requested());
    EXPECT_FALSE(other.stop_requested());
    // Stopping with nothing running changes nothing later either.
    AccountTask moved = std::move(second);
    scope->stop_generations();
    EXPECT_TRUE(moved.stop_requested());
    AccountTask third = scope->start_task(AccountScope::TaskKind::Generation);
    EXPECT_FALSE(third.stop_requested());
    ASSERT_TRUE(store.end(SessionToken{"t"}));
}

TEST(SessionStore, RandomTokensAreFreshHex) {
    const std::string a = random_token(), b = random_token();
    EXPECT_NE(a, b);
    for (const auto& t : {a, b}) {
        ASSERT_EQ(t.size(), 64u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    }
}

TEST(SessionStore, HashTokenIsSha256Hex) {
    EXPECT_EQ(hash_token(SessionToken{""}).value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hash_token(SessionToken{"abc"}).value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kelno
