#pragma once
// What every area receives of the application: the signed-in account, the
// ways back to the shell (events, windows, the command thread) and the state
// objects of the areas it works with. The assembly (app/app.hpp) owns all of
// it and registers each area's state before the first command runs; areas
// never see the assembly itself.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/events.hpp"
#include "core/session_store.hpp"
#include "core/windows.hpp"
#include "core/work_poster.hpp"
#include "foundation/result.hpp"

namespace kelno {

class AppContext {
public:
    AppContext() = default;
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;
    virtual ~AppContext() = default;

    EventSink* events = nullptr;    // owned by the shell; never null once the shell is up
    WindowHost* windows = nullptr;  // likewise; null in the console program and in tests
    WorkPoster* work = nullptr;     // the command bridge; null in tests (work then runs at once)

    SessionStore& sessions() { return sessions_; }
    const SessionStore& sessions() const { return sessions_; }

    // The signed-in account's scope, or "требуется вход в Kelno".
    Result<AccountHandle> account() const { return sessions_.current(); }

    void emit(std::string_view event, std::string payload_json,
              std::optional<std::string> target = std::nullopt) {
        if (events) events->emit(event, std::move(payload_json), std::move(target));
    }

    // Sends `fn` to the command thread (at once on the caller's thread when
    // there is no bridge).
    void post(std::function<void()> fn) {
        if (work) work->post(std::move(fn));
        else fn();
    }
    void post_blocking(std::function<void()> fn) {
        if (work) work->post_blocking(std::move(fn));
        else fn();
    }

    // The registered state object of type T. Asking for a type that was never
    // registered is a programming error: a panic names it.
    template <class T>
    T& state() const {
        const std::type_index key(typeid(T));
        for (const auto& [type, object] : states_) {
            if (type == key) return *static_cast<T*>(object);
        }
        missing_state(key.name());
    }

protected:
    // Registers `object` (owned by the caller, living as long as this
    // context) as the state of type T. Done by the assembly's constructor,
    // before the context is shared with any thread.
    template <class T>
    void provide(T& object) {
        states_.emplace_back(std::type_index(typeid(T)), &object);
    }

private:
    [[noreturn]] static void missing_state(const char* type);

    SessionStore sessions_;
    std::vector<std::pair<std::type_index, void*>> states_;
};

}  // namespace kelno
