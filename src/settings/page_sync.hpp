#pragma once
// The page holds a copy of the settings and sends the whole record back for
// every change. Other parts of the program (the tray, the agent mode, the
// active model, ...) store their own changes meanwhile, so a record the page
// sends may be older than the stored one; saving it whole would silently
// undo those changes.
//
// Every record the settings commands answer therefore carries, after its
// fields, a member "revision": a digest of the record as answered. The page
// sends the record back with that member (editing the answer object keeps
// it), and the save then takes only what the page changed:
//   * the revision is the stored record's: the sent record is stored whole;
//   * it names an older record answered before: the fields the page changed
//     against that record are applied to the stored one, every other field
//     keeps its stored value;
//   * it names nothing known (e.g. answered before a restart): the save is
//     refused with "настройки изменены в другом месте; откройте их заново и
//     повторите изменение" and nothing changes;
//   * no revision at all: the sent record replaces the stored one whole.

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/result.hpp"
#include "settings/record.hpp"
#include "settings/store.hpp"

namespace kelno {
class AccountScope;
}  // namespace kelno

namespace kelno::settings {

// The records answered lately, per account (by its settings database), kept
// by the application: enough for every window's copy even when other views
// read the settings in between. Also the read cache the settings commands
// read the signed-in account's record through.
struct SettingsPages {
    struct Base {
        std::string revision;
        std::string text;  // the record as answered, without the revision
    };
    std::mutex mu;
    std::map<std::string, std::deque<Base>> bases;
    SettingsReadCache reads;
};

inline constexpr const char* kStaleSettings =
    "настройки изменены в другом месте; откройте их заново и повторите изменение";

// The JSON answer of the settings commands: the record's compact text with
// "revision" appended. Remembers the record as a base for later saves of the
// account of `scope`.
std::string settings_answer(SettingsPages& pages, const AccountScope& scope, const AppSettings& s);

// The revision of a record as settings_answer writes it.
std::string settings_revision(const AppSettings& s);

// Saves a record the page sent (merge as above, normalisation) for the
// account of `scope` and returns what was stored.
Result<AppSettings> save_page_settings(SettingsPages& pages, AccountScope& scope, AppSettings sent,
                                       const std::optional<std::string>& revision);

}  // namespace kelno::settings
