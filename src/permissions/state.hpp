#pragma once
// The signed-in user's permission settings as held in memory.

#include <mutex>
#include <string>
#include <vector>

namespace kelno::permissions {

enum class Executor { DryRun, Live };

struct PermissionRecord {
    Executor executor = Executor::DryRun;
    std::string approval_mode = "actions";
    bool cloud_allowed = false;
    bool whole_disk_read = false;
    std::vector<std::string> allowed_folders;
    std::vector<std::string> denied_commands;
    // The program itself (executable name and application identifier) is
    // never an application the agent may drive.
    std::vector<std::string> denied_apps{"kelno", "app.kelno.desktop"};
};

struct PermissionState {
    std::mutex mu;
    PermissionRecord record;
};

}  // namespace kelno::permissions
