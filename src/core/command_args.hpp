#pragma once
// What every command entry uses to read its arguments and answer its call.

#include <string>
#include <string_view>

#include "core/app_context.hpp"
#include "core/command.hpp"
#include "core/session_store.hpp"
#include "foundation/json.hpp"

namespace kelno {

// The arguments of one call: the payload parsed once, read by name.
class CallArgs {
public:
    // Parses the call's payload; a payload that is not JSON fails with the
    // parser's message.
    static Result<CallArgs> of(const Invocation& inv);

    // The handler parameter `name` (looked up as its camelCase key) read as T,
    // or the bridge's argument error text.
    template <class T>
    Result<T> get(std::string_view name) const {
        if (bytes_) return fail(bytes_payload_error(name));
        return json::arg<T>(payload_, command_, name);
    }
    template <class C>
    Result<typename C::type> get(std::string_view name, const C& codec) const {
        if (bytes_) return fail(bytes_payload_error(name));
        return json::arg(payload_, command_, name, codec);
    }
    template <class T>
    Result<T> get(std::string_view name, const json::Record<T>& record) const {
        if (bytes_) return fail(bytes_payload_error(name));
        return json::arg(payload_, command_, name, record);
    }

    // As get, but an absent key is reported inside the same
    // "invalid args `key` for command `name`: " frame as an unreadable value,
    // for record arguments whose commands show one kind of error for both.
    template <class T>
    Result<T> get_framed(std::string_view name, const json::Record<T>& record) const {
        auto r = get(name, record);
        if (!r && !bytes_ && !has(name)) return fail(json::detail::invalid_args(command_, name, r.error()));
        return r;
    }

private:
    std::string bytes_payload_error(std::string_view name) const;
    bool has(std::string_view name) const;

    std::string command_;
    bool bytes_ = false;
    json::Node payload_;
};

// Answers the call with a JSON text or an error text.
inline void answer(Invocation& inv, CommandResult result) { inv.respond(std::move(result)); }

// Answers null (a handler that returns nothing) or the handler's error.
inline void answer_status(Invocation& inv, const Status& st) {
    inv.respond(st ? CommandResult("null") : fail(st.error()));
}

}  // namespace kelno

// Inside an entry `void (AppContext&, Invocation&& inv)`: parse the call's payload
// into `var` (a Result<CallArgs>), answering and returning on failure.
#define KELNO_ARGS(var, inv)               \
    auto var = ::kelno::CallArgs::of(inv); \
    if (!var) return ::kelno::answer(inv, ::kelno::fail(std::move(var.error())))

// Reads one argument (`expr`, a Result) into `var`; the first argument that
// fails is the call's answer. Expects the call to be named `inv`.
#define KELNO_ARG(var, expr) \
    auto var = (expr);       \
    if (!var) return ::kelno::answer(inv, ::kelno::fail(std::move(var.error())))

// The signed-in account's scope (an AccountHandle named `var`), which most
// entries read first; answers the login error and returns when nobody is
// signed in. Expects the application to be named `app` and the call `inv`.
#define KELNO_ACCOUNT(var)                                                                            \
    auto var##_result_ = ::kelno::account_of(app);                                                    \
    if (!var##_result_) return ::kelno::answer(inv, ::kelno::fail(std::move(var##_result_.error()))); \
    const ::kelno::AccountHandle var = std::move(*var##_result_)

// The signed-in check alone.
#define KELNO_LOGIN()                                    \
    if (auto login_ = ::kelno::account_of(app); !login_) \
    return ::kelno::answer(inv, ::kelno::fail(std::move(login_.error())))
