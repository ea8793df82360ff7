/*
 * Places an account's billing credentials file in its profile folder and removes that file through
 * the protected-file layer.
 */
#include "whmcs/credentials.hpp"

#include "platform/protected_file.hpp"

namespace kelno::whmcs {

std::filesystem::path credentials_path(const UserPaths& paths) {
    return paths.profile_dir / "whmcs-credentials.dpapi";
}

Status clear_credentials(const UserPaths& paths) {
    return platform::delete_protected_file(credentials_path(paths));
}

}  // namespace kelno::whmcs
