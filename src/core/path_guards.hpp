#pragma once
// Guards for paths that come from the user or the agent (file tools,
// ingestion of a file, speech input from a file, Python runs, skill lookups).
// All accounts share one data root, so such a path could reach another
// account's profile or the account store itself. Callers ask before they
// touch a path and refuse it with a message of their own when a guard says
// yes.
//
// Both guards compare resolved paths: absolute, every symbolic link followed
// (dangling ones too), "." and ".." applied. A path that does not exist yet
// is resolved through its nearest existing ancestor, the rest taken as
// written, so a file about to be created is judged by where it would land.
// Neither guard fails: a path that cannot be resolved at all (a link loop, a
// component that is a file, a folder that cannot be searched) makes the
// guard answer false, since nothing can be created or opened there either.

#include <filesystem>
#include <optional>

namespace kelno {

// The path as the file system would reach it (see above), or none.
std::optional<std::filesystem::path> resolve_guarded_path(const std::filesystem::path& path);

// True when `path` lies inside the profile area of an account other than the
// caller's: under the data root's "users" or "guest-sessions" (those folders
// themselves included) but not inside `own_profile_dir`.
bool is_other_user_profile_path(const std::filesystem::path& own_profile_dir,
                                const std::filesystem::path& path);

// True when `path` is one of the account store's files in the data root
// ("auth.db" with its companions, the remembered sign-in, and the files of
// the older single-user layout), existing or not, or lies inside the data
// root's "attachments" or "skills" folder.
bool is_account_service_path(const std::filesystem::path& path);

}  // namespace kelno
