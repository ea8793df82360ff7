#pragma once
// Carrying the chosen categories of the older install into the signed-in
// permanent account's profile.
//
// Every file is created anew (an existing profile file is never replaced);
// databases are copied through SQLite's online backup, so a legacy database
// another connection holds is copied as a consistent snapshot once its lock
// is let go. The legacy files are only read. When everything is in place the
// data are claimed for this account and its decision is recorded; when any
// step from the copying on fails, what the import created is removed and the
// account's settings are put back.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "foundation/result.hpp"
#include "migration/records.hpp"

namespace kelno {
class AppContext;
}

namespace kelno::migration {

// The two steps that end an import: claiming the legacy data and recording
// the decision. Replaceable so that tests can make either fail.
struct DecisionSteps {
    std::function<Status()> claim = claim_legacy_data;
    std::function<Status(const UserPaths&, const Receipt&)> record = write_receipt;
};

// The whole import under the migration lock. `selection` holds category ids
// and possibly "browser-preferences" (duplicates count once); `language` and
// `font_size` are the older interface's values. Answers the recorded
// decision, or the first error (after the clean-up when files were touched).
Result<Receipt> import_legacy_migration(AppContext& app, const std::vector<std::string>& selection,
                                        const std::optional<std::string>& language,
                                        std::optional<std::uint32_t> font_size,
                                        const DecisionSteps& steps = {});

}  // namespace kelno::migration
