#pragma once
// What the permission page and the onboarding show of a permission record:
// the executor and the approval mode with their titles and explanations, the
// allowed folders, the deny list of programs, the whole-disk flag, the
// switched-off capabilities and a warning while actions are carried out.

#include <optional>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "permissions/permission_record.hpp"

namespace kelno::permissions {

// One mode with its texts. JSON keys "value", "title", "explain".
struct ModeOption {
    std::string value;  // the stored text of the mode
    std::string title;
    std::string explain;
};

// JSON keys in this order: "executor", "approval_mode", "cloud", "deny_apps",
// "paths", "читать_весь_диск", "disabled", "warning".
struct PermissionSettingsView {
    ModeOption executor;
    ModeOption approval_mode;
    bool cloud_allowed = false;
    std::vector<std::string> denied_apps;
    std::vector<std::string> allowed_folders;  // display texts
    bool whole_disk_read = false;
    std::vector<std::string> disabled;   // ids of switched-off rules, ascending
    std::optional<std::string> warning;  // while the executor is live
};

// The Russian view of the permission commands that change the record (and
// of the onboarding's confirmation).
PermissionSettingsView permission_mode_texts(const PermissionRecord& record);

// The view in one language, as the permission page asks for it (Russian
// unless `english`); its approval explanations differ from
// permission_mode_texts.
PermissionSettingsView mode_options(const PermissionRecord& record, bool english);

// Writes the view as one JSON object (for answers that embed it).
void write_permission_view(json::Writer& w, const PermissionSettingsView& view);

// The view as the text of one JSON object.
std::string permission_view_json(const PermissionSettingsView& view);

}  // namespace kelno::permissions
