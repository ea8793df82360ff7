#pragma once
// Who hears an event: the listener registrations that pages make through the
// bridge, and the rule that matches an emitted event against them. Plain data,
// no GTK, so the rule is checked without a display.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelno::shell {

// What a registration listens to: every emitter ("Any"), or only the events
// addressed to one window label ("AnyLabel").
struct ListenTarget {
    enum class Kind { Any, AnyLabel };
    Kind kind = Kind::Any;
    std::string label;  // for AnyLabel
};

struct Listener {
    std::uint32_t id = 0;  // answered to the page; names the registration in unlisten
    std::string window;    // label of the window whose page registered it
    std::string event;
    ListenTarget target;
    std::uint64_t handler = 0;  // the page's callback number
};

// True when an event sent to `target` (none: every window) reaches `listener`.
// An event for a window reaches that window's "Any" listeners and the
// listeners of any window that asked for that label; a broadcast reaches
// every listener of the event.
bool receives(const Listener& listener, const std::optional<std::string>& target);

// The registrations of all windows. Used from the GUI thread only (checked).
class ListenerTable {
public:
    // Registers and answers the new registration's id (never 0).
    std::uint32_t add(std::string window, std::string event, ListenTarget target, std::uint64_t handler);
    // Drops the registration `id` of `event` made by `window`; false when there is none.
    bool remove(std::string_view window, std::string_view event, std::uint32_t id);
    // Drops every registration of `window` (its page went away or reloaded).
    void remove_window(std::string_view window);
    // The registrations that receive `event` sent to `target`, in registration order.
    std::vector<const Listener*> recipients(std::string_view event,
                                            const std::optional<std::string>& target) const;

private:
    std::vector<Listener> listeners_;
    std::uint32_t next_id_ = 1;
};

// One event for one page callback.
struct Delivery {
    std::uint64_t handler = 0;
    std::string_view event;
    std::uint32_t id = 0;
    std::string_view payload_json;  // one valid JSON value
};

// The script that hands a batch of events to a page's bridge in one evaluation:
// each callback is called with {event, id, payload}, in order.
std::string delivery_script(std::span<const Delivery> batch);

}  // namespace kelno::shell
