// The entries of the onboarding dialogue's commands. All of them run on the
// command thread, in order; the draft's lock is taken only to read or change
// the draft, never across the registry, profile or permission file work.

#include "onboarding/commands.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/command_args.hpp"
#include "onboarding/dialogue.hpp"
#include "permissions/capability_registry.hpp"
#include "permissions/permission_record.hpp"
#include "permissions/permission_view.hpp"
#include "profile/state.hpp"
#include "profile/store.hpp"

namespace kelno::onboarding {
namespace {

using permissions::PermissionRecord;

// Only the exact text "en" selects English; "EN", "en-US" or an absent value give false.
bool english_of(const std::optional<std::string>& lang) { return lang && *lang == "en"; }

// The effective tier of the account's current profile, read from the app's profile state on each
// call.
profile::Tier tier_of(AppContext& app, const AccountScope& account) {
    return profile::effective_tier(profile::current_profile(app.state<profile::ProfileState>(), account));
}

// The account's saved record; the defaults when it cannot be read.
PermissionRecord saved_record(const AccountScope& account) {
    // Any failure to load, a missing file included, gives a default-constructed record, and the
    // cause is dropped.
    return permissions::load_account_permissions(account).value_or(PermissionRecord{});
}

// Runs `change` on the draft (creating one at the introduction when there is
// none) and gives a copy of the result. Refuses once the account has signed
// out: the sign-out discards the draft right after it ends the session.
template <class F>
Result<OnboardingState> change_draft(const AccountScope& account, F&& change) {
    return with_onboarding_draft([&](std::optional<OnboardingState>& draft) -> Result<OnboardingState> {
        if (!account.still_current()) return fail("требуется вход в Kelno");
        if (!draft) draft.emplace();
        change(*draft);
        return *draft;
    });
}

// A copy of the draft; "знакомство не начато" without one.
Result<OnboardingState> current_draft(const AccountScope& account) {
    // Unlike change_draft, this never creates a draft.
    return with_onboarding_draft([&](std::optional<OnboardingState>& draft) -> Result<OnboardingState> {
        if (!account.still_current()) return fail("требуется вход в Kelno");
        if (!draft) return fail("знакомство не начато");
        return *draft;
    });
}

CommandResult reply_answer(const AccountScope& account, const Result<OnboardingState>& draft,
                           profile::Tier tier, bool english) {
    // A failed draft (signed out, not started, wrong step) becomes the answer as it is.
    KELNO_TRY(draft);
    // The summary is built from the draft, the session's login name and the saved record, which is
    // read again for every reply.
    OnboardingReply reply{
        onboarding_step_view(account, draft->step, tier, english),
        summarize_permissions(*draft, current_login_name(account.session()), saved_record(account)),
        draft->finished,
    };
    return reply_json(reply);
}

// Writes the saved record with the draft's answers and answers the result
// with the summary of the file just written.
CommandResult save_answers(AccountScope& account, const Result<OnboardingState>& draft) {
    KELNO_TRY(draft);
    // The draft's answers are applied to the record as it is saved now, or to the defaults when it
    // cannot be read.
    const PermissionRecord record = apply_onboarding_answers(*draft, saved_record(account));
    {
        // The account task lives only for this block, so it ends before the summary reads the file
        // back.
        const AccountTask task = account.start_task();
        // A failed save becomes the answer before any summary is built.
        KELNO_TRY(permissions::save_permission_record(task, record));
    }
    // The summary reads the record back after saving, so it reflects what the file now holds. The
    // mode texts come from the record in memory.
    OnboardingResult result{
        summarize_permissions(*draft, current_login_name(account.session()), saved_record(account)),
        permissions::permission_mode_texts(record),
    };
    return result_json(result);
}

// The JSON value reader's words for a mode text that names no mode, as the
// stored record's reader puts them.
std::string unknown_value_text(std::string_view given, std::string_view allowed) {
    // Given "fast" and "`dry-run` or `live`", this yields "unknown variant `fast`, expected
    // `dry-run` or `live`".
    return "unknown variant `" + std::string(given) + "`, expected " + std::string(allowed);
}

void invoke_onboarding_start(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(lang, a->get<std::optional<std::string>>("lang"));
    KELNO_ACCOUNT(account);
    // The introduction view is built before the draft is touched, and it is sent only when the
    // reset succeeds.
    const auto view =
        onboarding_step_view(*account, DialogueStep::Introduction, tier_of(app, *account), english_of(*lang));
    auto draft = with_onboarding_draft([&](std::optional<OnboardingState>& d) -> Status {
        if (!account->still_current()) return fail("требуется вход в Kelno");
        // emplace replaces any existing draft, so starting again discards earlier answers.
        d.emplace();
        return {};
    });
    if (!draft) return answer(inv, fail(std::move(draft.error())));
    answer(inv, step_json(view));
}

void invoke_onboarding_current(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(lang, a->get<std::optional<std::string>>("lang"));
    KELNO_ACCOUNT(account);
    const auto tier = tier_of(app, *account);
    std::error_code ec;
    // The file check runs outside the lock. An error while checking counts as no record.
    const bool has_record = std::filesystem::exists(account->paths().permissions_file, ec);
    auto draft = with_onboarding_draft([&](std::optional<OnboardingState>& d) -> Result<OnboardingState> {
        if (!account->still_current()) return fail("требуется вход в Kelno");
        // Only a missing draft is seeded. If a permission file is already saved, the dialogue
        // opens finished at the summary, otherwise at the introduction. An existing draft is
        // returned unchanged.
        if (!d) {
            d.emplace();
            d->finished = has_record;
            d->step = has_record ? DialogueStep::Summary : DialogueStep::Introduction;
        }
        return *d;
    });
    if (!draft) return answer(inv, fail(std::move(draft.error())));
    answer(inv, step_json(onboarding_step_view(*account, draft->step, tier, english_of(*lang))));
}

void invoke_onboarding_say(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(text, a->get<std::string>("text"));  // read, not consulted
    KELNO_ARG(lang, a->get<std::optional<std::string>>("lang"));
    KELNO_ACCOUNT(account);
    const auto tier = tier_of(app, *account);
    // Each message moves the dialogue on, whatever its text. With no draft, or at the
    // introduction, it goes to the summary; at any other step it marks the draft finished.
    auto draft = with_onboarding_draft([&](std::optional<OnboardingState>& d) -> Result<OnboardingState> {
        if (!account->still_current()) return fail("требуется вход в Kelno");
        if (!d) {
            d.emplace();
            d->step = DialogueStep::Summary;
        } else if (d->step == DialogueStep::Introduction) {
            d->step = DialogueStep::Summary;
        } else {
            d->finished = true;
        }
        return *d;
    });
    answer(inv, reply_answer(*account, draft, tier, false));
}

void invoke_onboarding_set_tools(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(enable, a->get<std::vector<std::string>>("enable"));
    KELNO_ARG(disable, a->get<std::vector<std::string>>("disable"));
    KELNO_ARG(lang, a->get<std::optional<std::string>>("lang"));
    KELNO_ACCOUNT(account);
    const auto tier = tier_of(app, *account);

    // Only ids the registry knows are kept (none when it cannot be loaded);
    // an id in both lists ends switched off.
    std::set<std::string, std::less<>> known;
    // account.get() passes the raw pointer. A registry that fails to load leaves no ids known, so
    // both lists come out empty.
    if (auto registry = permissions::load_capability_registry(account.get())) {
        for (const auto& c : registry->capabilities) known.insert(c.id);
    }
    std::vector<std::string> off;
    // With known {a, b}, enable [a, b, c] and disable [b], off is [b] and on is [a]: c is unknown,
    // and b's disable wins.
    for (auto& id : *disable) {
        if (known.contains(id)) off.push_back(std::move(id));
    }
    std::vector<std::string> on;
    for (auto& id : *enable) {
        if (known.contains(id) && std::ranges::find(off, id) == off.end()) on.push_back(std::move(id));
    }
    // Both lists replace the draft's earlier ones as a whole; nothing is merged.
    auto draft = change_draft(*account, [&](OnboardingState& d) {
        d.enable = on;
        d.disable = off;
    });
    answer(inv, reply_answer(*account, draft, tier, english_of(*lang)));
}

void invoke_onboarding_set_paths(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(paths, a->get<std::vector<std::string>>("paths"));
    KELNO_ARG(lang, a->get<std::optional<std::string>>("lang"));
    KELNO_ACCOUNT(account);
    const auto tier = tier_of(app, *account);
    // The same folder rules as the permission page: a folder holding the
    // program's data or files is refused, and the draft stays as it was.
    KELNO_ARG(folders, permissions::allowed_folders_from_texts(*paths));
    // The folder list replaces the draft's previous one as a whole.
    auto draft = change_draft(*account, [&](OnboardingState& d) { d.folders = *folders; });
    answer(inv, reply_answer(*account, draft, tier, english_of(*lang)));
}

void invoke_onboarding_set_whole_disk(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(enabled, a->get<bool>("enabled"));
    KELNO_ARG(lang, a->get<std::optional<std::string>>("lang"));
    KELNO_ACCOUNT(account);
    const auto tier = tier_of(app, *account);
    // Whole-disk access is only recorded in the draft here; nothing is saved until confirm or
    // apply.
    auto draft = change_draft(*account, [&](OnboardingState& d) { d.whole_disk = *enabled; });
    answer(inv, reply_answer(*account, draft, tier, english_of(*lang)));
}

void invoke_onboarding_set_modes(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(executor_text, a->get<std::optional<std::string>>("executor"));
    KELNO_ARG(approval_text, a->get<std::optional<std::string>>("approval"));
    KELNO_ARG(lang, a->get<std::optional<std::string>>("lang"));
    KELNO_ACCOUNT(account);
    // Both values are checked before the draft is touched.
    std::optional<permissions::Executor> executor;
    // An absent value leaves that mode as it was; only a value that is given must parse.
    if (*executor_text) {
        executor = permissions::executor_from_text(**executor_text);
        if (!executor) {
            // Executor "fast" answers "не понял режим выполнения «fast»: unknown variant `fast`,
            // expected `dry-run` or `live`".
            return answer(inv, fail("не понял режим выполнения «" + **executor_text +
                                    "»: " + unknown_value_text(**executor_text, "`dry-run` or `live`")));
        }
    }
    std::optional<permissions::ApprovalMode> approval;
    if (*approval_text) {
        approval = permissions::approval_mode_from_text(**approval_text);
        if (!approval) {
            return answer(inv, fail("не понял уровень доступа «" + **approval_text + "»: " +
                                    unknown_value_text(**approval_text, "one of `actions`, `all`, `never`")));
        }
    }
    // The tier is read only after both values parse, so a refused mode costs no profile lookup.
    const auto tier = tier_of(app, *account);
    auto draft = change_draft(*account, [&](OnboardingState& d) {
        if (executor) d.executor = executor;
        if (approval) d.approval = approval;
    });
    answer(inv, reply_answer(*account, draft, tier, english_of(*lang)));
}

void invoke_onboarding_preview(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(lang, a->get<std::optional<std::string>>("lang"));  // accepted; the view is Russian
    KELNO_ACCOUNT(account);
    // Preview needs a started draft, but it neither changes the draft nor saves anything.
    KELNO_ARG(draft, current_draft(*account));
    PermissionRecord record = saved_record(*account);
    // The mode options come from the record the answers would produce, while the file on disk
    // stays as it is.
    OnboardingResult result{
        summarize_permissions(*draft, current_login_name(account->session()), record),
        permissions::mode_options(apply_onboarding_answers(*draft, record), false),
    };
    answer(inv, result_json(result));
}

void invoke_onboarding_confirm(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(lang, a->get<std::optional<std::string>>("lang"));  // accepted, not used
    KELNO_ACCOUNT(account);
    auto draft = with_onboarding_draft([&](std::optional<OnboardingState>& d) -> Result<OnboardingState> {
        if (!account->still_current()) return fail("требуется вход в Kelno");
        if (!d) return fail("знакомство не начато");
        // Confirming works only at the summary step. At the introduction, for example, it fails
        // with that step's step_id in the message.
        if (d->step != DialogueStep::Summary)
            return fail("подтвердить можно только на итоге, а сейчас шаг «" + std::string(step_id(d->step)) +
                        "»");
        d->finished = true;  // stays set when the saving fails
        return *d;
    });
    // The save uses the copy returned from the lock, so later changes to the draft cannot alter
    // what is written.
    answer(inv, save_answers(*account, draft));
}

void invoke_onboarding_apply(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(lang, a->get<std::optional<std::string>>("lang"));  // accepted, not used
    KELNO_ACCOUNT(account);
    // Without a draft, save_answers passes on the error from current_draft unchanged.
    auto draft = current_draft(*account);
    // Apply needs a finished draft: one reached by confirm, by a message after the summary, or
    // seeded finished because a file already existed.
    if (draft && !draft->finished)
        return answer(inv, fail("знакомство не закончено: сначала дойди до итога"));
    answer(inv, save_answers(*account, draft));
}

// Each command name maps to its handler, and the list is kept in name order.
constexpr std::array kEntries{
    NamedEntry{"onboarding_apply", &invoke_onboarding_apply},
    NamedEntry{"onboarding_confirm", &invoke_onboarding_confirm},
    NamedEntry{"onboarding_current", &invoke_onboarding_current},
    NamedEntry{"onboarding_preview", &invoke_onboarding_preview},
    NamedEntry{"onboarding_say", &invoke_onboarding_say},
    NamedEntry{"onboarding_set_modes", &invoke_onboarding_set_modes},
    NamedEntry{"onboarding_set_paths", &invoke_onboarding_set_paths},
    NamedEntry{"onboarding_set_tools", &invoke_onboarding_set_tools},
    NamedEntry{"onboarding_set_whole_disk", &invoke_onboarding_set_whole_disk},
    NamedEntry{"onboarding_start", &invoke_onboarding_start},
};

}  // namespace

// The span views a static constexpr array, so it stays valid for the whole program.
std::span<const NamedEntry> onboarding_command_entries() { return kEntries; }

}  // namespace kelno::onboarding
