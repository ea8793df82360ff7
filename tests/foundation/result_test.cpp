/*
 * Tests the KELNO_TRY and KELNO_ASSIGN_OR_RETURN macros on Result and Status. Small helpers are
 * built on digit, which counts its calls in g_calls. Each case checks the resulting text and how
 * many calls ran before an error returned early. show flattens a Status or Result into "ok…" or
 * "error:<text>" for comparison. The second test covers move-only values, a structured binding as
 * the target, and assigning into an existing variable.
 */
#include "foundation/result.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelno {
namespace {

// A digit, or the error text "не цифра: <s>"; counts its calls.
int g_calls = 0;

// An input that is empty or longer than one character fails too; "" gives "не цифра: " with
// nothing after it.
Result<int> digit(std::string_view s) {
    ++g_calls;
    if (s.size() != 1 || s[0] < '0' || s[0] > '9') return fail("не цифра: " + std::string(s));
    return s[0] - '0';
}

// The digit's value is dropped; only its error, if any, is returned.
Status check_digit(std::string_view s) {
    KELNO_TRY(digit(s));
    return {};
}

Result<int> doubled(std::string_view s) {
    KELNO_ASSIGN_OR_RETURN(int v, digit(s));
    return v * 2;
}

// A Result of another type, a Status inside it, and an existing variable.
Result<std::string> sum_text(std::string_view a, std::string_view b) {
    int total = 0;
    KELNO_ASSIGN_OR_RETURN(total, digit(a));
    KELNO_TRY(check_digit(b));
    KELNO_ASSIGN_OR_RETURN(const int second, digit(b));
    return std::to_string(total + second);
}

// KELNO_TRY is one statement: the else belongs to the caller's if.
Status either(bool first, std::string_view s) {
    if (first)
        KELNO_TRY(digit(s));
    else
        return fail("второй путь");
    return {};
}

std::string show(const Status& r) { return r ? "ok" : "error:" + r.error(); }
std::string show(const Result<int>& r) { return r ? "ok:" + std::to_string(*r) : "error:" + r.error(); }
std::string show(const Result<std::string>& r) { return r ? "ok:" + *r : "error:" + r.error(); }

TEST(ResultMacrosTest, ValuesPassThroughAndErrorsKeepTheirText) {
    struct Case {
        const char* what;
        std::function<std::string()> run;  // "ok:<value>" or "error:<text>"
        std::string want;
        int calls;  // how many times digit() ran
    };
    const std::vector<Case> cases = {
        {"try, value", [] { return show(check_digit("4")); }, "ok", 1},
        {"try, error", [] { return show(check_digit("x")); }, "error:не цифра: x", 1},
        {"assign, value", [] { return show(doubled("4")); }, "ok:8", 1},
        {"assign, error", [] { return show(doubled("")); }, "error:не цифра: ", 1},
        {"mixed, both good", [] { return show(sum_text("2", "3")); }, "ok:5", 3},
        {"mixed, first bad stops at once", [] { return show(sum_text("z", "3")); }, "error:не цифра: z", 1},
        {"mixed, second bad", [] { return show(sum_text("2", "ы")); }, "error:не цифра: ы", 2},
        {"if branch taken, good", [] { return show(either(true, "1")); }, "ok", 1},
        {"if branch taken, bad", [] { return show(either(true, "q")); }, "error:не цифра: q", 1},
        {"else branch", [] { return show(either(false, "1")); }, "error:второй путь", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset per case, so calls counts only what this case's run caused.
        g_calls = 0;
        EXPECT_EQ(c.run(), c.want);
        EXPECT_EQ(g_calls, c.calls);
    }
}

Result<std::unique_ptr<int>> boxed(bool ok, int v) {
    // A failure carries only the text; there is no pointer to move.
    if (!ok) return fail("нет коробки");
    return std::make_unique<int>(v);
}

// The unique_ptr is moved out of the Result into the pair, since it cannot be copied.
Result<std::pair<std::unique_ptr<int>, std::string>> labelled(bool ok) {
    KELNO_ASSIGN_OR_RETURN(auto box, boxed(ok, 5));
    return std::pair{std::move(box), std::string("пять")};
}

// A caller's variable is replaced only by a value.
Status refill(std::unique_ptr<int>& out, bool ok, int v) {
    KELNO_ASSIGN_OR_RETURN(out, boxed(ok, v));
    return {};
}

TEST(ResultMacrosTest, MoveOnlyValuesAndStructuredBindings) {
    auto describe = [](bool ok) -> Result<std::string> {
        // The parentheses stop the comma inside the binding from splitting the macro's arguments.
        KELNO_ASSIGN_OR_RETURN((auto [box, label]), labelled(ok));
        return label + "=" + std::to_string(*box);
    };
    EXPECT_EQ(describe(true).value(), "пять=5");
    EXPECT_EQ(describe(false).error(), "нет коробки");

    std::unique_ptr<int> held = std::make_unique<int>(1);
    ASSERT_TRUE(refill(held, true, 2));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(*held, 2);
    // The failed refill leaves held pointing at 2, as checked below.
    EXPECT_EQ(refill(held, false, 3).error(), "нет коробки");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(*held, 2);

    // The value of a move-only Result that is only checked is not needed.
    auto only_checked = [](bool ok) -> Status {
        KELNO_TRY(boxed(ok, 7));
        return {};
    };
    EXPECT_TRUE(only_checked(true));
    EXPECT_EQ(only_checked(false).error(), "нет коробки");
}

}  // namespace
}  // namespace kelno
