#pragma once
// Stopping the answer being generated. Every generation (a chat turn, an
// agent request) runs as a task of the account scope with a stop token of
// its own (AccountScope::start_task(TaskKind::Generation)) and checks it
// after each piece it receives. A stop therefore reaches only the
// generations running when it is asked for: the next one starts with a
// fresh token and is never cut short by an earlier stop.

#include "foundation/result.hpp"

namespace kelno {
class AppContext;
}  // namespace kelno

namespace kelno::chat {

// Stops the signed-in account's running generations. Needs a signed-in user
// ("требуется вход в Kelno"); a stop while nothing is generated succeeds and
// changes nothing.
Status request_stop(AppContext& app);

}  // namespace kelno::chat
