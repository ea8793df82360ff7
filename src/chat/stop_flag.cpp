/*
 * Forwards a stop to the signed-in account's scope, failing with account_of's error when none is
 * found.
 */
#include "chat/stop_flag.hpp"

#include "core/app_context.hpp"
#include "core/session_store.hpp"

namespace kelno::chat {

Status request_stop(AppContext& app) {
    auto account = account_of(app);
    if (!account) return fail(std::move(account.error()));
    (*account)->stop_generations();
    return {};
}

}  // namespace kelno::chat
