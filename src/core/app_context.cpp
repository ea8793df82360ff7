/*
 * Sends events through the shell's sink when there is one, and keeps the fixed table of state
 * objects that state<T>() searches, panicking when the table is full or a type is missing.
 */
#include "core/app_context.hpp"

#include "core/events.hpp"
#include "foundation/panic.hpp"

namespace kelno {

void AppContext::emit(std::string_view event, std::string payload_json,
                      std::optional<std::string> target) const {
    if (events) events->emit(event, std::move(payload_json), std::move(target));
}

void AppContext::add_state(const std::type_info& type, void* object) {
    for (auto& entry : states_) {
        // The first empty slot takes the entry. A type registered twice fills two slots, and
        // state<T>() returns the earlier one.
        if (entry.type == nullptr) {
            entry = Entry{&type, object};
            return;
        }
    }
    panic(std::string("слишком много объектов состояния: ") + type.name());
}

void AppContext::missing_state(const char* type) {
    panic(std::string("состояние не зарегистрировано: ") + type);
}

}  // namespace kelno
