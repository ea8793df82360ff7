#pragma once
// Where an account's billing-system credentials are kept: the
// protected file "whmcs-credentials.dpapi" in its profile folder.

#include <filesystem>

#include "core/paths.hpp"
#include "foundation/result.hpp"

namespace kelno::whmcs {

// The credentials file of the account with `paths`.
std::filesystem::path credentials_path(const UserPaths& paths);

// Removes the stored credentials (none stored is no error), so they can never
// be sent to a billing address they were not entered for.
Status clear_credentials(const UserPaths& paths);

}  // namespace kelno::whmcs
