#pragma once
// A locked place for one long-lived child process (a server the program
// keeps running, such as speech recognition).

#include <mutex>
#include <optional>

#include "platform/process.hpp"

namespace kelno {

struct ChildSlot {
    std::mutex mu;
    std::optional<platform::ChildProcess> child;
};

// Puts `child` into the slot. A child the slot already held is ended, with
// everything it started, and reaped first: a replaced server must never go on
// running unseen beside its successor.
void store_child_process(ChildSlot& slot, platform::ChildProcess child);

// Takes the child out of the slot and ends it (outside the lock); nothing
// happens for an empty slot.
void stop_child_process(ChildSlot& slot);

// Whether the slot holds a child.
bool holds_child_process(ChildSlot& slot);

}  // namespace kelno
