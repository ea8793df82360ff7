#include "chat/stop_flag.hpp"

#include <atomic>

#include "lib/paths.hpp"

namespace kelno {
namespace {

std::atomic<bool> g_stop_requested{false};

}  // namespace

Status request_stop() {
    if (auto s = require_login(); !s) return fail(std::move(s.error()));
    g_stop_requested.store(true);
    return {};
}

bool stop_requested() { return g_stop_requested.load(); }

}  // namespace kelno
