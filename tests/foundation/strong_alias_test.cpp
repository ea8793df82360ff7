#include "foundation/strong_alias.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <type_traits>

namespace kelno {
namespace {

using UserId = StrongAlias<struct UserIdTag, std::string>;
using Login = StrongAlias<struct LoginTag, std::string>;

// Two aliases of one type are different types: neither converts to the
// other, nor from or to the plain value without saying so.
static_assert(!std::is_convertible_v<UserId, Login>);
static_assert(!std::is_convertible_v<Login, UserId>);
static_assert(!std::is_convertible_v<std::string, UserId>);
static_assert(!std::is_convertible_v<UserId, std::string>);
static_assert(std::is_constructible_v<UserId, std::string>);

TEST(StrongAlias, ComparesAndOrdersByValue) {
    const UserId a{"a"}, b{"b"}, a2{"a"};
    EXPECT_EQ(a, a2);
    EXPECT_NE(a, b);
    EXPECT_LT(a, b);
    std::map<UserId, int> by_id{{b, 2}, {a, 1}};
    EXPECT_EQ(by_id.begin()->first.value(), "a");

    UserId moved{"text"};
    std::string taken = std::move(moved).value();
    EXPECT_EQ(taken, "text");
}

}  // namespace
}  // namespace kelno
