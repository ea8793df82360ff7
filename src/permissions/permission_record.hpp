#pragma once
// The signed-in account's permission record: what the agent may do on this
// machine. It lives in the account's permissions.json and is held in memory by
// PermissionState (one per application, starting from the defaults before
// anyone signs in).
//
// Reading the rules: a capability with a rule is allowed exactly when the
// rule is enabled; one without a rule is allowed exactly when it has no side
// effects (is_side_effecting_capability).
//
// The views of a record shown to the user (titles, explanations, warning) are
// in permissions/permission_view.hpp; the folder texts a user types become
// allowed folders through allowed_folders_from_texts below.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/account_scope.hpp"
#include "foundation/result.hpp"

namespace kelno::permissions {

// Whether the agent's actions are carried out or only shown.
enum class Executor { DryRun, Live };

// When the user confirms an action.
enum class ApprovalMode {
    Actions,  // writing, deleting and launching programs; reading goes without asking
    All,      // every action, plain reading included
    Never,    // nothing
};

// The stored texts: "dry-run", "live"; "actions", "all", "never". Reading is
// exact (case-sensitive, nothing trimmed); any other text gives none.
std::string_view executor_text(Executor executor);
std::optional<Executor> executor_from_text(std::string_view text);
std::string_view approval_mode_text(ApprovalMode mode);
std::optional<ApprovalMode> approval_mode_from_text(std::string_view text);

// The switch of one capability.
struct CapabilityRule {
    bool enabled = false;
    // An approval level for this one capability: read, held and written back
    // as found; every operation that sets a rule stores none.
    std::optional<ApprovalMode> mode;

    bool operator==(const CapabilityRule&) const = default;
};

// The program's own entries of the deny list of applications: the window
// program's executable name and the desktop file that starts it (named after
// the application identifier). Constants, never taken from the running process.
inline constexpr std::string_view kOwnExecutableName = "kelno";
inline constexpr std::string_view kOwnDesktopFile = "app.kelno.desktop.desktop";

// The record, fields in the order of the stored file's keys.
struct PermissionRecord {
    // The folders the file tools may read inside ("paths"), as written.
    std::vector<std::filesystem::path> allowed_folders;
    // The file tools may read outside the allowed folders too ("читать_весь_диск").
    bool whole_disk_read = false;
    // Programs the application-launch tool refuses to start ("deny_apps").
    std::vector<std::string> denied_apps{std::string(kOwnExecutableName), std::string(kOwnDesktopFile)};
    // Shell command patterns (wildcards * and ?) the shell guards refuse ("deny_commands").
    std::vector<std::string> denied_commands;
    // One switch per capability id, ordered by id ("capabilities").
    std::map<std::string, CapabilityRule, std::less<>> capabilities;
    // The cloud-use switch ("cloud"); only the file changes it.
    bool cloud_allowed = false;
    Executor executor = Executor::DryRun;
    ApprovalMode approval_mode = ApprovalMode::Actions;

    bool operator==(const PermissionRecord&) const = default;
};

// True when the capability id is exactly "browser.dom" or ends with ".write",
// ".delete", ".launch", ".control" or ".run" (byte comparison; an id equal to
// one of these endings counts too).
bool is_side_effecting_capability(std::string_view id);

// Whether the record allows the capability (see the top of this file).
bool capability_allowed(const PermissionRecord& record, std::string_view id);

// Sets the rule of `id` as a whole: enabled as given, no approval level (an
// earlier level is dropped).
void set_capability_rule(PermissionRecord& record, std::string_view id, bool enabled);

// ---- the stored file ---------------------------------------------------------

// The record in the stored form (two-space pretty JSON, keys in the record's
// order, no line break at the end). Fails with "не удалось подготовить
// настройки: ..." when an allowed folder is not valid UTF-8.
Result<std::string> permission_record_json(const PermissionRecord& record);

// Reads the stored form (an object, or an array of the values in field
// order). `where` names the file in the error: "повреждён <where>: <reader
// message with line and column>". The result's deny list is completed with
// the program's own entries (see load_permission_record).
Result<PermissionRecord> parse_permission_record(std::string_view text, std::string_view where);

// Loads the record of `file`. A missing file gives the defaults. A file that
// cannot be read gives "не удалось прочитать <file>: <cause>", one that holds
// no valid record "повреждён <file>: <message>"; nothing is granted then (the
// caller carries on with the defaults or stops). Each of the program's own
// deny entries that the loaded list lacks (compared with white space trimmed
// and ASCII letters without case) is appended. Never writes.
Result<PermissionRecord> load_permission_record(const std::filesystem::path& file);

// load_permission_record of the account's permissions.json.
Result<PermissionRecord> load_account_permissions(const AccountScope& scope);

// Writes the record to the task's account's permissions.json through the
// atomic writer, creating the account folder when missing. Refuses with
// "требуется вход в Kelno" once the task may no longer write. Errors:
// "не удалось определить папку профиля", "не удалось создать <folder>: <cause>",
// "не удалось подготовить настройки: ...", "не удалось записать <file>: <cause>".
Status save_permission_record(const AccountTask& task, const PermissionRecord& record);

// ---- allowed folders -----------------------------------------------------------

// The allowed folders for a list of texts the user gave: each text through
// platform::normalize_folder_paths (a known folder's label or an existing
// directory; texts that give nothing are dropped), sorted component by
// component, equal neighbours (a trailing separator aside) removed. A folder
// that holds the program's data folder or the folder of its executable, or
// lies inside one of them (links resolved), is refused with "нельзя разрешить
// папку <folder>: она пересекается с данными или файлами Kelno" and nothing is
// returned: the agent never reads other accounts' data or the program itself.
Result<std::vector<std::filesystem::path>> allowed_folders_from_texts(std::span<const std::string> texts);

// ---- the record held in memory -------------------------------------------------

struct PermissionState {
    std::mutex mu;  // guards `record`; held only to copy or swap it
    PermissionRecord record;
};

// Puts `record` in place of the held one.
void replace_permission_record(PermissionState& state, PermissionRecord record);

// A copy of the held record.
PermissionRecord held_permission_record(PermissionState& state);

}  // namespace kelno::permissions
