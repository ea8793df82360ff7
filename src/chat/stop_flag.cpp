#include "chat/stop_flag.hpp"

#include "core/app_context.hpp"

namespace kelno {

Status request_stop(AppContext& app) {
    auto account = app.account();
    if (!account) return fail(std::move(account.error()));
    (*account)->stop_generations();
    return {};
}

}  // namespace kelno
