#pragma once
// Removing profile folders without ever reaching outside them: the deletion
// of an account's private folder, a guest's folder at logout, and the sweep of
// what crashed or failed runs left behind.

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/result.hpp"

namespace kelno {
class SessionStore;
}  // namespace kelno

namespace kelno::auth {

// Removes `path` with everything beneath it. A link is removed as a link,
// never followed, at any depth, so nothing outside the tree is touched even
// when a link is swapped in while the removal runs. A missing path is no
// error. Error: the system's message.
Status remove_tree(const std::filesystem::path& path);

// Moves an account's profile folder aside to "users/.deleting-<id>-<token>"
// so the folder can be deleted once the account's rows are gone (or moved
// back when they cannot be deleted). Gives the new path, or none when there
// is no profile folder. Refuses a profile that is a link or not a folder, a
// users folder that is a link or not a folder, and a profile whose resolved
// parent is not the resolved users folder; the texts are the user's.
Result<std::optional<std::filesystem::path>> remove_profile_dir(const std::filesystem::path& profile,
                                                                const std::filesystem::path& root,
                                                                const std::string& user_id);

// Removes what earlier runs left behind in the data root: every guest folder
// under "guest-sessions" (guests keep nothing across runs; the signed-in
// guest's own folder is spared) and every "users/.deleting-*" folder of an
// account deletion that crashed or could not finish. A "guest-sessions" or
// "users" folder that is a link is not entered. Failures are logged and the
// sweep goes on. Meant for start-up, before anybody signs in.
void sweep_leftover_profiles(const SessionStore& sessions);

}  // namespace kelno::auth
