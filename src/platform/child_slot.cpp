#include "platform/child_slot.hpp"

#include "foundation/thread_check.hpp"

namespace kelno {
namespace {

void end_child(std::optional<platform::ChildProcess>& child) {
    if (!child) return;
    child->kill_tree();
    (void)child->wait_for(std::chrono::milliseconds(1000));
    child.reset();  // reaps it, or hands it to a reaper thread
}

}  // namespace

void store_child_process(ChildSlot& slot, platform::ChildProcess child) {
    // Under the lock, so the old child is gone before the new one is seen.
    std::lock_guard lock(slot.mu);
    end_child(slot.child);
    slot.child = std::move(child);
}

void stop_child_process(ChildSlot& slot) {
    KELNO_CHECK_NOT_GUI();  // ending a child may take a second
    std::optional<platform::ChildProcess> old;
    {
        std::lock_guard lock(slot.mu);
        old = std::move(slot.child);
        slot.child.reset();
    }
    end_child(old);
}

bool holds_child_process(ChildSlot& slot) {
    std::lock_guard lock(slot.mu);
    return slot.child.has_value();
}

}  // namespace kelno
