#pragma once
// The commands on the chat model: start_model (asynchronous: the whole start),
// model_status (the status, reconciled with the server actually held: a
// server that ended by itself becomes the status's error), stop_model and
// model_log (the server's last log lines, 80 unless `lines` says otherwise).
// Each needs a signed-in user; an active outside server is reported, never
// stopped, and its log is not Kelno's to read.

#include <span>

#include "core/command.hpp"
#include "foundation/result.hpp"

namespace kelno {
class AccountScope;
class AppContext;
}  // namespace kelno

namespace kelno::engine {

// Ends the held server and forgets the status; with an outside server active:
// "внешний сервер работает отдельно: остановите его там, где он запущен".
Status stop_model(AppContext& app, AccountScope& scope);

std::span<const NamedEntry> model_command_entries();

}  // namespace kelno::engine
