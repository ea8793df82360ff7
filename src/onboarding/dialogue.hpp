#pragma once
// The onboarding dialogue ("знакомство"): the short first-run conversation in
// which the local model greets the signed-in user. It has two steps, the
// introduction and the summary; each step has a view with a title and a
// question for the page and a prompt for the model (what the assistant can
// and cannot do on this machine, and the step's task). The answers collected
// on the way (onboarding/draft.hpp) go into the account's permission record
// when the user confirms them.
//
// Texts for the page are Russian, or English when "lang" is exactly "en";
// the prompt and the summary sentence are always Russian.

#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"
#include "onboarding/draft.hpp"
#include "permissions/capability_registry.hpp"
#include "permissions/permission_record.hpp"
#include "permissions/permission_view.hpp"
#include "profile/profile.hpp"

namespace kelno {
class AccountScope;
struct Session;
}  // namespace kelno

namespace kelno::onboarding {

// The view of one step. JSON keys in this order: "step" ("introduction" or
// "summary"), "title", "index" (1 or 2), "total" (2), "what", "prompt".
struct OnboardingStep {
    std::string step;
    std::string title;
    unsigned index = 1;
    unsigned total = 2;
    std::string what;
    std::string prompt;
};

// The answer of onboarding_say and of the setting commands: "understood"
// (always true), "next" (the view of the draft's step), "summary", "finished".
struct OnboardingReply {
    OnboardingStep next;
    std::string summary;
    bool finished = false;
};

// The answer of the preview, the confirmation and the application:
// "summary" and "settings" (the permission view of the resulting record).
struct OnboardingResult {
    std::string summary;
    permissions::PermissionSettingsView settings;
};

// "introduction", "summary".
std::string_view step_id(DialogueStep step);

// How the texts name the user: "гость" for a guest session, an empty login
// or the login "guest" in any case of its letters; else the login as it is
// (not the display name).
std::string current_login_name(const Session& session);

// The prompt of `step` for the model: the block of available and unavailable
// capabilities (`statuses`, in registry order) and the step's task naming
// the user `name`.
std::string onboarding_prompt(DialogueStep step, const std::vector<permissions::CapabilityStatus>& statuses,
                              std::string_view name);

// The view of `step` for `account`: the registry as the account finds it
// judged for `tier` (a registry that cannot be loaded lists nothing), the
// title and question in English when `english`.
OnboardingStep onboarding_step_view(const AccountScope& account, DialogueStep step, profile::Tier tier,
                                    bool english);

// `record` with the draft's answers laid over it: a non-empty folder list
// replaces the allowed folders, the whole-disk flag only grants, a chosen
// executor or approval mode replaces the record's, every enabled id gets an
// enabled rule and then every disabled id a disabled one (no approval level
// either way). Nothing else changes.
permissions::PermissionRecord apply_onboarding_answers(const OnboardingState& draft,
                                                       permissions::PermissionRecord record);

// "Понял так. пользователь «<name>». выполнение: .... подтверждение: ....
// разрешения, папки и уровни доступа — в разделе «Настройки»", of `record`
// with the draft applied.
std::string summarize_permissions(const OnboardingState& draft, std::string_view name,
                                  permissions::PermissionRecord record);

void write_step(json::Writer& w, const OnboardingStep& step);
std::string step_json(const OnboardingStep& step);
std::string reply_json(const OnboardingReply& reply);
std::string result_json(const OnboardingResult& result);

}  // namespace kelno::onboarding
