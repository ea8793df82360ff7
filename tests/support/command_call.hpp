#pragma once
// Calling a command entry as the page does and reading its answer.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "core/command.hpp"

namespace kelno::test {

// The entry named `name`, or null.
inline Entry find_entry(std::span<const NamedEntry> entries, std::string_view name) {
    for (const auto& e : entries) {
        if (e.name == name) return e.entry;
    }
    return nullptr;
}

// Runs `entry` with the argument object `payload` (JSON text) and gives the
// answer it sent before returning; none when it sent none.
inline std::optional<CommandResult> answer_of(Entry entry, App& app, std::string_view name,
                                              std::string payload = "{}") {
    std::optional<CommandResult> got;
    Invocation inv;
    inv.name = std::string(name);
    inv.payload = std::move(payload);
    inv.respond = [&](CommandResult r) { got = std::move(r); };
    entry(app, std::move(inv));
    return got;
}

// Runs the command `name` of `entries` and gives its one answer: "no answer"
// when it sent none; a name without an entry fails the test.
inline CommandResult run_command(std::span<const NamedEntry> entries, App& app, std::string_view name,
                                 std::string payload = "{}") {
    const Entry entry = find_entry(entries, name);
    if (entry == nullptr) {
        ADD_FAILURE() << "no entry " << name;
        return fail("no entry " + std::string(name));
    }
    auto got = answer_of(entry, app, name, std::move(payload));
    if (!got) return fail("no answer");
    return std::move(*got);
}

// The answer of a call that must succeed, as text; fails the test otherwise.
inline std::string answer_text(std::string_view name, const CommandResult& r) {
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? *r : std::string();
}

// The answer of a call that must succeed, parsed as `Json` (a nlohmann JSON
// type); fails the test otherwise.
template <class Json>
Json parsed_answer(std::string_view name, const CommandResult& r) {
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? Json::parse(*r) : Json();
}

// The error text of a call that must fail; fails the test otherwise.
inline std::string error_text(std::string_view name, const CommandResult& r) {
    EXPECT_FALSE(r) << name << " answered " << (r ? *r : "");
    return r ? std::string() : r.error();
}

// The error text of a call, or "<ok> " and the answer when it succeeded.
inline std::string error_or_answer(const CommandResult& r) { return r ? "<ok> " + *r : r.error(); }

}  // namespace kelno::test
