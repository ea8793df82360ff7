#pragma once
// What every area receives of the application: the session store, the ways
// back to the shell (events, windows, the command thread) and the state
// objects of the areas it works with. The assembly (app/app.hpp) owns all of
// it and registers each area's state before the first command runs; areas
// never see the assembly itself.
//
// The signed-in account's scope is read with account_of(app)
// (core/session_store.hpp), so that a file which only emits events or reads
// an area's state does not pull in the account's headers.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

namespace kelno {

class EventSink;
class SessionStore;
class WindowHost;
class WorkPoster;

class AppContext {
public:
    explicit AppContext(SessionStore& sessions) : sessions_(sessions) {}
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;
    virtual ~AppContext() = default;

    EventSink* events = nullptr;    // owned by the shell; never null once the shell is up
    WindowHost* windows = nullptr;  // likewise; null in the console program and in tests
    WorkPoster* work = nullptr;     // the command bridge; null in tests (work then runs at once)

    SessionStore& sessions() const { return sessions_; }

    // Hands an event to the pages (nothing without a shell).
    void emit(std::string_view event, std::string payload_json,
              std::optional<std::string> target = std::nullopt) const;

    // The registered state object of type T. Asking for a type that was never
    // registered is a programming error: a panic names it.
    template <class T>
    T& state() const {
        for (const auto& entry : states_) {
            if (entry.type != nullptr && *entry.type == typeid(T)) return *static_cast<T*>(entry.object);
        }
        missing_state(typeid(T).name());
    }

protected:
    // Registers `object` (owned by the caller, living as long as this
    // context) as the state of type T. Done by the assembly's constructor,
    // before the context is shared with any thread.
    template <class T>
    void provide(T& object) {
        add_state(typeid(T), &object);
    }

private:
    struct Entry {
        const std::type_info* type = nullptr;
        void* object = nullptr;
    };
    void add_state(const std::type_info& type, void* object);
    [[noreturn]] static void missing_state(const char* type);

    SessionStore& sessions_;
    std::array<Entry, 32> states_{};
};

}  // namespace kelno
