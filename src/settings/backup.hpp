#pragma once
// The settings backup: the signed-in account's record in a small envelope
//   {"format": "kelno-settings", "version": 1, "exported_at_unix": N, "settings": {...}}
// written pretty (two spaces per level). Neither the external server's key
// nor the password of the proxy URL is ever written into it (the URL is
// written without the password). An import never takes the key, the user
// section, the active model or the active runtime from the file; a proxy URL
// that carries a password is taken, the password stored protected like one
// entered on the page.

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
