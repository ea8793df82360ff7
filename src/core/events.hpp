#pragma once
// Named one-way messages from the core to the pages ("chat:chunk",
// "background:job", ...). The shell delivers them; tests record them.

#include <optional>
#include <string>
#include <string_view>

namespace kelno {

class EventSink {
public:
    virtual ~EventSink() = default;
    // `payload_json` is one JSON value as text. Without a target the event
    // goes to every window; with one, only to the window of that label.
    // Callable from any thread.
    virtual void emit(std::string_view event, std::string payload_json,
                      std::optional<std::string> target = std::nullopt) = 0;
};

// Drops every event (used before the shell is up, and by the console program).
class NullEventSink final : public EventSink {
public:
    void emit(std::string_view, std::string, std::optional<std::string>) override {}
};

}  // namespace kelno
