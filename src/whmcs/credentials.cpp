#include "whmcs/credentials.hpp"

#include "lib/paths.hpp"
#include "platform/protected_file.hpp"

namespace kelno::whmcs {

Result<std::filesystem::path> credentials_path() {
    auto paths = current_user_paths();
    if (!paths) return fail(std::move(paths.error()));
    return paths->profile_dir / "whmcs-credentials.dpapi";
}

Status clear_credentials() {
    auto path = credentials_path();
    if (!path) return fail(std::move(path.error()));
    return platform::delete_protected_file(*path);
}

}  // namespace kelno::whmcs
