#pragma once
// The data root and the paths of one account's profile. Nothing here
// touches the disk.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/session.hpp"
#include "foundation/result.hpp"

namespace kelno {

// The paths of one account's profile, in this order.
struct UserPaths {
    std::filesystem::path profile_dir;          // <root>/users/<id> or <root>/guest-sessions/<id>
    std::filesystem::path settings_db;          // <profile>/data/secretary.db
    std::filesystem::path memory_db;            // <profile>/memory.db
    std::filesystem::path attachments_dir;      // <profile>/attachments
    std::filesystem::path skills_dir;           // <profile>/skills
    std::filesystem::path permissions_file;     // <profile>/permissions.json
    std::filesystem::path profile_file;         // <profile>/profile.json
    std::filesystem::path migration_receipt;    // <profile>/legacy-migration.json
    std::filesystem::path shared_models_dir;    // <root>/models
    std::filesystem::path shared_runtimes_dir;  // <root>/data/runtimes
    // Whose folder this is, as "users/<id>" or "guest-sessions/<id>": the
    // account a protected file of the profile is bound to.
    std::string owner;
};

// The product folder "Kelno" under the user's application data folder.
// Read again on every call; always absolute.
std::filesystem::path app_data_root();

// Paths of `session`'s profile under `root`. The user id must be non-empty,
// not "." or "..", and made only of ASCII letters, digits, '-' and '_';
// otherwise "недопустимый идентификатор профиля".
Result<UserPaths> user_paths(const Session& session, const std::filesystem::path& root);

// Whole seconds since 1970-01-01 UTC; 0 when the clock stands before 1970.
std::uint64_t unix_now_secs();

}  // namespace kelno
