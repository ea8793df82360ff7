#pragma once
// The application handle that commands, hooks and threads receive: the
// managed state plus the ways back to the shell.

#include "lib/app_state.hpp"
#include "lib/events.hpp"

namespace kelno {

struct App {
    AppState state;
    EventSink* events = nullptr;  // owned by the shell; never null once the shell is up

    void emit(std::string_view event, std::string payload_json,
              std::optional<std::string> target = std::nullopt) {
        if (events) events->emit(event, std::move(payload_json), std::move(target));
    }
};

}  // namespace kelno
