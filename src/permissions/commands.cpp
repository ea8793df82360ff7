/*
 * Implements the permission page's commands. Each handler reads its arguments and the account,
 * then answers one of two things: the capability list, which joins the registry's entries with the
 * record's reading of each rule, or the mode view of the record. Every command that changes the
 * record goes through change_record, which loads the record from the account's file, applies a
 * change closure, saves it, and only then swaps the saved copy into the application's
 * PermissionState. A refused or failed change therefore leaves both the file and the held record
 * as they were. The registry is read anew on each call.
 */
#include "permissions/commands.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/command_args.hpp"
#include "foundation/utf8.hpp"
#include "permissions/capability_registry.hpp"
#include "permissions/permission_record.hpp"
#include "permissions/permission_view.hpp"
#include "platform/known_folders.hpp"

namespace kelno::permissions {
namespace {

// "enabled" is the record's verdict, not a stored flag, so a capability with no rule still gets a
// value. For example, "files.write" with no rule gives enabled false and sideEffecting true.
// "sideEffecting" lets the page tell a default denial from an explicit one.
std::string capability_rows_json(const Registry& registry, const PermissionRecord& record) {
    json::Writer w;
    w.begin_array();
    for (const auto& capability : registry.capabilities) {
        const bool side_effecting = is_side_effecting_capability(capability.id);
        w.begin_object();
        w.member("id", capability.id);
        w.member("name", capability.name);
        w.member("what", capability.what);
        w.member("enabled", capability_allowed(record, capability.id));
        w.member("sideEffecting", side_effecting);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

// The capability list of the account: the registry's entries, each with the
// record's reading of its rule.
CommandResult capability_rows(const AccountScope& account, const PermissionRecord& record) {
    // Any load failure (not found, unreadable, damaged) becomes the command's error, so the list
    // is never shown half built.
    KELNO_ASSIGN_OR_RETURN(const Registry registry, load_capability_registry(&account));
    return capability_rows_json(registry, record);
}

// The common course of the commands that change the record: load it, let
// `change` check and change it (its refusal ends the command, nothing saved),
// save it, then hold a copy of the saved record. Answers the saved record.
using Change = std::function<Status(PermissionRecord&)>;

// The task is started before loading and passed to the save, which refuses once the task may no
// longer write. The held record is replaced only after the save succeeds, so memory never holds a
// record the file lacks. replace_permission_record takes its argument by value, so the held state
// gets a copy and `record` is still returned intact.
Result<PermissionRecord> change_record(AppContext& app, const AccountHandle& account, const Change& change) {
    const AccountTask task = account->start_task();
    KELNO_ASSIGN_OR_RETURN(PermissionRecord record, load_account_permissions(*account));
    KELNO_TRY(change(record));
    KELNO_TRY(save_permission_record(task, record));
    replace_permission_record(app.state<PermissionState>(), record);
    return record;
}

// An error from change_record passes through unchanged. Otherwise the answer is the mode texts of
// the record as saved.
CommandResult saved_view(const Result<PermissionRecord>& saved) {
    KELNO_TRY(saved);
    return permission_view_json(permission_mode_texts(*saved));
}

void invoke_permission_settings(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(lang, args->get<std::optional<std::string>>("lang"));
    KELNO_ACCOUNT(account);
    auto record = load_account_permissions(*account);
    if (!record) return answer(inv, fail(std::move(record.error())));
    // A missing "lang" compares unequal to "en" under std::optional's comparison, so Russian is
    // the default. Only exactly "en" selects English.
    answer(inv, CommandResult(permission_view_json(mode_options(*record, *lang == "en"))));
}

void invoke_permission_capabilities(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    // The list is built from the record in the file, not from the held copy.
    auto record = load_account_permissions(*account);
    if (!record) return answer(inv, fail(std::move(record.error())));
    answer(inv, capability_rows(*account, *record));
}

void invoke_permission_set_capability(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(id, args->get<std::string>("id"));
    KELNO_ARG(enabled, args->get<bool>("enabled"));
    KELNO_ACCOUNT(account);
    // The registry is loaded inside the change, after the record. An id the current
    // capabilities.json does not list is refused before anything is saved.
    auto saved = change_record(app, account, [&](PermissionRecord& record) -> Status {
        KELNO_ASSIGN_OR_RETURN(const Registry registry, load_capability_registry(account.get()));
        const bool known =
            std::ranges::any_of(registry.capabilities, [&](const Capability& c) { return c.id == *id; });
        if (!known) return fail("неизвестная возможность: " + *id);
        set_capability_rule(record, *id, *enabled);
        return {};
    });
    if (!saved) return answer(inv, fail(std::move(saved.error())));
    // The answer re-reads the registry to build the list from the saved record.
    answer(inv, capability_rows(*account, *saved));
}

void invoke_permission_set_paths(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(paths, args->get<std::vector<std::string>>("paths"));
    KELNO_ACCOUNT(account);
    answer(inv, saved_view(change_record(app, account, [&](PermissionRecord& record) -> Status {
               // A folder overlapping the program's data or executable folder refuses the whole
               // command, and nothing is saved. Texts that normalise to nothing are dropped, so a
               // list of only unknown texts saves an empty folder list.
               KELNO_ASSIGN_OR_RETURN(record.allowed_folders, allowed_folders_from_texts(*paths));
               return {};
           })));
}

void invoke_permission_set_whole_disk(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(enabled, args->get<bool>("enabled"));
    KELNO_ACCOUNT(account);
    answer(inv, saved_view(change_record(app, account, [&](PermissionRecord& record) -> Status {
               record.whole_disk_read = *enabled;
               return {};
           })));
}

void invoke_permission_set_executor(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(value, args->get<std::string>("value"));
    KELNO_ACCOUNT(account);
    answer(inv, saved_view(change_record(app, account, [&](PermissionRecord& record) -> Status {
               // The match is exact and case-sensitive: "Live" is refused with the message below.
               const auto executor = executor_from_text(*value);
               if (!executor) return fail("неизвестный режим выполнения: " + *value);
               record.executor = *executor;
               return {};
           })));
}

void invoke_permission_set_approval(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(value, args->get<std::string>("value"));
    KELNO_ACCOUNT(account);
    answer(inv, saved_view(change_record(app, account, [&](PermissionRecord& record) -> Status {
               // Only "actions", "all" or "never" are accepted, spelled exactly.
               const auto mode = approval_mode_from_text(*value);
               if (!mode) return fail("неизвестный режим подтверждений: " + *value);
               record.approval_mode = *mode;
               return {};
           })));
}

// The known folders as the settings page offers them; nobody signed in gets
// an empty list rather than an error.
void invoke_onboarding_folders(AppContext& app, Invocation&& inv) {
    json::Writer w;
    w.begin_array();
    if (account_of(app)) {
        for (const auto& folder : platform::known_user_folders()) {
            w.begin_object();
            w.member("label", folder.label);
            // The native path bytes are passed through utf8::lossy before going into the JSON
            // text.
            w.member("path", utf8::lossy(folder.path.native()));
            w.end_object();
        }
    }
    w.end_array();
    answer(inv, CommandResult(w.take()));
}

// Maps each command name to its handler, listed in byte order of the names.
constexpr std::array kEntries{
    NamedEntry{"onboarding_folders", &invoke_onboarding_folders},
    NamedEntry{"permission_capabilities", &invoke_permission_capabilities},
    NamedEntry{"permission_set_approval", &invoke_permission_set_approval},
    NamedEntry{"permission_set_capability", &invoke_permission_set_capability},
    NamedEntry{"permission_set_executor", &invoke_permission_set_executor},
    NamedEntry{"permission_set_paths", &invoke_permission_set_paths},
    NamedEntry{"permission_set_whole_disk", &invoke_permission_set_whole_disk},
    NamedEntry{"permission_settings", &invoke_permission_settings},
};

}  // namespace

// Exposes the table for registration; the array has static storage, so the span stays valid.
std::span<const NamedEntry> permissions_command_entries() { return kEntries; }

}  // namespace kelno::permissions
