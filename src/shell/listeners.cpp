/*
 * Keeps the pages' event registrations in registration order and picks the ones an emitted event
 * reaches. It also turns a batch of deliveries into one script that calls the page bridge's
 * __deliver. recipients hands out pointers into the table's vector, so they stay valid only until
 * the next add or remove.
 */
#include "shell/listeners.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "foundation/thread_check.hpp"

namespace kelno::shell {

bool receives(const Listener& listener, const std::optional<std::string>& target) {
    if (!target) return true;
    switch (listener.target.kind) {
        case ListenTarget::Kind::Any: return listener.window == *target;
        case ListenTarget::Kind::AnyLabel: return listener.target.label == *target;
    }
    return false;
}

std::uint32_t ListenerTable::add(std::string window, std::string event, ListenTarget target,
                                 std::uint64_t handler) {
    KELNO_CHECK_THREAD(Gui);
    const std::uint32_t id = next_id_++;
    // Ids wrap around but are never 0: after 4294967295 is handed out, the counter overflows to 0
    // and is set back to 1.
    if (next_id_ == 0) next_id_ = 1;
    listeners_.push_back(Listener{id, std::move(window), std::move(event), std::move(target), handler});
    return id;
}

bool ListenerTable::remove(std::string_view window, std::string_view event, std::uint32_t id) {
    KELNO_CHECK_THREAD(Gui);
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
        return l.id == id && l.window == window && l.event == event;
    });
    if (it == listeners_.end()) return false;
    listeners_.erase(it);
    return true;
}

void ListenerTable::remove_window(std::string_view window) {
    KELNO_CHECK_THREAD(Gui);
    std::erase_if(listeners_, [&](const Listener& l) { return l.window == window; });
}

std::vector<const Listener*> ListenerTable::recipients(std::string_view event,
                                                       const std::optional<std::string>& target) const {
    KELNO_CHECK_THREAD(Gui);
    std::vector<const Listener*> out;
    for (const Listener& l : listeners_) {
        if (l.event == event && receives(l, target)) out.push_back(&l);
    }
    return out;
}

std::string delivery_script(std::span<const Delivery> batch) {
    // The script does nothing on a page that has no bridge, instead of throwing.
    std::string js = "(b=>{const k=window.__KELNO_BRIDGE__;if(k)k.__deliver(b)})([";
    bool first = true;
    for (const Delivery& d : batch) {
        if (!first) js += ',';
        first = false;
        js += '[';
        js += std::to_string(d.handler);
        js += ",{\"event\":";
        // The event name is quoted as a JSON string, with invalid UTF-8 replaced. The payload is
        // spliced in as it stands, so it must already be one valid JSON value. For example,
        // handler 7, event x, id 3 and payload {} give [7,{"event":"x","id":3,"payload":{}}].
        js += nlohmann::json(std::string(d.event))
                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        js += ",\"id\":";
        js += std::to_string(d.id);
        js += ",\"payload\":";
        js += d.payload_json;
        js += "}]";
    }
    js += "]);";
    return js;
}

}  // namespace kelno::shell
