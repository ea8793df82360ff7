#pragma once
// The managed state of the account module. The signed-in session itself is
// the application context's (core/session_store.hpp); this holds the logout's
// step observer, which tests use to watch its order.

#include <functional>
#include <mutex>
#include <string_view>

namespace kelno::auth {

struct AuthState {
    std::mutex logout_observer_mu;
    std::function<void(std::string_view step)> logout_observer;
};

}  // namespace kelno::auth
