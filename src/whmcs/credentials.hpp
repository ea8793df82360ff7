#pragma once
// Where the signed-in account's billing-system credentials are kept: the
// protected file "whmcs-credentials.dpapi" in its profile folder.

#include <filesystem>

#include "lib/result.hpp"

namespace kelno::whmcs {

// The credentials file of the signed-in account, or the login error.
Result<std::filesystem::path> credentials_path();

// Removes the stored credentials (none stored is no error), so they can never
// be sent to a billing address they were not entered for.
Status clear_credentials();

}  // namespace kelno::whmcs
