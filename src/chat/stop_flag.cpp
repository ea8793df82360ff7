#include "chat/stop_flag.hpp"

#include "lib/app.hpp"

namespace kelno {

Status request_stop(App& app) {
    auto account = app.account();
    if (!account) return fail(std::move(account.error()));
    (*account)->stop_generations();
    return {};
}

}  // namespace kelno
