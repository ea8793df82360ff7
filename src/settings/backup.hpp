#pragma once
// The settings backup: the signed-in account's record in a small envelope
//   {"format": "kelno-settings", "version": 1, "exported_at_unix": N, "settings": {...}}
// written pretty (two spaces per level). The external server's key is never
// written into it, and an import never takes the key, the user section, the
// active model or the active runtime from the file.

#include <string>
#include <string_view>

#include "foundation/result.hpp"
#include "settings/record.hpp"

namespace kelno {
class AccountScope;
}  // namespace kelno

namespace kelno::settings {

// The backup text of the signed-in account's settings.
Result<std::string> export_settings(AccountScope& scope);

// Reads a backup text and makes its settings the signed-in account's
// (normalised); returns what was stored. When the backup changes the billing
// address, the stored billing credentials are removed first, so they never
// go to a host they were not entered for. A refused import changes nothing.
Result<AppSettings> import_settings(AccountScope& scope, std::string_view text);

}  // namespace kelno::settings
