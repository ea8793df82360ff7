#pragma once
// The commands of the onboarding dialogue: onboarding_start,
// onboarding_current, onboarding_say, onboarding_set_tools,
// onboarding_set_paths, onboarding_set_whole_disk, onboarding_set_modes,
// onboarding_preview, onboarding_confirm, onboarding_apply.
//
// Each one needs a signed-in user. The draft (onboarding/draft.hpp) is
// created by onboarding_start (always afresh), and when there is none by
// onboarding_current (at the summary and finished when the account already
// has permissions.json, else at the introduction), onboarding_say (at the
// summary) and the setting commands (at the introduction). onboarding_say
// moves the introduction to the summary and finishes the summary. The
// preview saves nothing; onboarding_confirm (only at the summary) finishes
// the dialogue and saves, onboarding_apply (only when finished) saves again.
// Saving writes the account's saved record (the defaults when it cannot be
// read) with the answers laid over it; the record the agent holds is not
// touched. Errors: "знакомство не начато", "подтвердить можно только на
// итоге, а сейчас шаг «introduction»", "знакомство не закончено: сначала
// дойди до итога", "не понял режим выполнения «<text>»: <reason>",
// "не понял уровень доступа «<text>»: <reason>", and the saving's texts.

#include <span>

#include "core/command.hpp"

namespace kelno::onboarding {

std::span<const NamedEntry> onboarding_command_entries();

}  // namespace kelno::onboarding
