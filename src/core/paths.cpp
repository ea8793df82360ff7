/*
 * Finds the data root and lays out one account's profile paths, accepting only profile ids that
 * stay inside their folder. Also reads the clock in whole seconds.
 */
#include "core/paths.hpp"

#include <chrono>

#include "platform/known_folders.hpp"

namespace kelno {
namespace fs = std::filesystem;

namespace {

bool valid_profile_id(const std::string& id) {
    if (id.empty() || id == "." || id == "..") return false;
    // Each byte is tested as unsigned, so any byte of a multi-byte UTF-8 character fails like
    // other non-ASCII bytes, and no separator can appear in an id.
    for (unsigned char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

fs::path app_data_root() { return platform::app_data_base() / "Kelno"; }

Result<UserPaths> user_paths(const Session& session, const fs::path& root) {
    if (!valid_profile_id(session.user_id.value())) return fail("недопустимый идентификатор профиля");
    // Guests and accounts sit under different folders, so the same id gives two profiles. For
    // example, id "abc" as a guest yields "guest-sessions/abc", and as a user "users/abc".
    const std::string owner =
        std::string(session.guest ? "guest-sessions/" : "users/") + session.user_id.value();
    const fs::path profile = root / owner;
    return UserPaths{
        .profile_dir = profile,
        .settings_db = profile / "data" / "secretary.db",
        .memory_db = profile / "memory.db",
        .attachments_dir = profile / "attachments",
        .skills_dir = profile / "skills",
        .permissions_file = profile / "permissions.json",
        .profile_file = profile / "profile.json",
        .migration_receipt = profile / "legacy-migration.json",
        .shared_models_dir = root / "models",
        .shared_runtimes_dir = root / "data" / "runtimes",
        .owner = owner,
    };
}

std::uint64_t unix_now_secs() {
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A clock set before 1970 gives a negative count, which is clamped to 0 instead of wrapping to
    // a huge unsigned value.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace kelno
