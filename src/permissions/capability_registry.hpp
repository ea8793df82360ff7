#pragma once
// The capability registry: what the assistant can do, each capability with
// its texts in Russian and English, the lowest hardware tier that offers it,
// whether it has been verified to work, and what the assistant answers when
// it cannot do it. The list is the data file capabilities.json shipped with
// the program; an account may lay its own copy in its profile folder.
//
// Nothing is held in memory: every reader finds, reads and parses the file
// anew, so an edited file counts from the next call on. Nothing here writes.
//
// Availability depends only on the tier and the `verified` flag; whether the
// agent may use a capability is the permission record's separate decision.
//
// capabilities.json: {"capabilities": [Capability, ...]}, other root keys
// ignored, only white space after the root. A capability's "id", "name",
// "what", "permission" and "min_tier" are required, the other texts default
// to "", the flags to false; texts take JSON strings only (null is a wrong
// type), "min_tier" exactly "T1" .. "T5". A key given twice, a required key
// missing or a value of the wrong type makes the whole file unreadable, and
// the error names it with its line and column.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "profile/profile.hpp"

namespace kelno {
class AccountScope;
}  // namespace kelno

namespace kelno::permissions {

struct Capability {
    std::string id;  // the permission record keeps the capability's rule under it
    std::string name;
    std::string name_en;  // empty: `name` stands in
    std::string what;
    std::string what_en;  // empty: `what` stands in
    std::string module;   // empty for the core; else "whmcs" (any case, blanks around)
    std::string permission;
    bool needs_tool_calling = false;
    profile::Tier min_tier = profile::Tier::T1;
    bool verified = false;  // not verified counts as not built yet
    std::string evidence;   // what verified it; required when verified
    std::string evidence_en;
    std::string refusal;  // what the assistant says when it is unavailable
    std::string refusal_en;

    bool operator==(const Capability&) const = default;
};

struct Registry {
    std::vector<Capability> capabilities;  // in file order
};

enum class BlockedReason : std::uint8_t {
    NotEnoughResources,  // the tier is below min_tier
    NotBuiltYet,         // not verified
};

// "Не хватает ресурсов" / "Not enough resources", "Ещё не сделано" / "Not built yet".
std::string_view blocked_reason_text(BlockedReason reason, bool english);

struct CapabilityStatus {
    std::string id;
    std::string what;  // always the Russian one
    bool available = false;
    std::optional<std::string> reason;  // the Russian reason; none when available
};

struct CapabilityReportRow {
    std::string id;
    std::string name;  // in the report's language
    std::string what;
    bool available = false;
    std::optional<std::string> blocked_by;  // none when available
    std::optional<std::string> refusal;     // none when available
    std::optional<std::string> evidence;    // none when the Russian evidence is empty
    profile::Tier min_tier = profile::Tier::T1;
};

struct CapabilitiesReport {
    profile::Tier tier = profile::Tier::T1;
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    std::uint64_t blocked = 0;
    std::uint64_t verified = 0;  // verified, available or not
    std::vector<CapabilityReportRow> rows;
};

// Where capabilities.json is looked for, in this order: the profile folder of
// `account` (left out when null: nobody signed in); the program's folder
// joined with "data", then the program's folder itself (both left out when
// the program's folder is unknown); $KELNO_DATA_DIR when it is set and valid
// UTF-8; "data", "../data" and "../../data" relative to the working folder.
// Touches no file.
std::vector<std::filesystem::path> capability_registry_paths(const AccountScope* account);

// The registry of the first candidate that exists (a file or anything else:
// the search stops there), not validated. Errors:
//   "реестр возможностей не найден, искали в: <every candidate, joined by ", ">"
//   "не удалось прочитать <path>: <cause>"  (no access, a folder, not UTF-8)
//   "повреждён <path>: <reader's message with line and column>"
Result<Registry> load_capability_registry(const AccountScope* account);

// The registry of one file's text (`path` names it in the error).
Result<Registry> parse_capability_registry(std::string_view text, const std::filesystem::path& path);

// The first problem of the list, or success (an empty list is valid):
//   "возможность <id> описана <n> раз"  (duplicate ids first, the smallest in byte order)
//   "возможность без идентификатора"
//   "возможность <id> помечена проверенной, но чем проверено не указано"
//   "возможность <id> ссылается на неизвестный модуль <module as written>"
Status validate_capability_registry(const std::vector<Capability>& capabilities);

// Blocked for NotEnoughResources when `tier` is below min_tier, else for
// NotBuiltYet when not verified; none: available.
std::optional<BlockedReason> assess_capability(const Capability& capability, profile::Tier tier);

// One row per capability, in the given order, available ones included.
std::vector<CapabilityStatus> capability_status(const std::vector<Capability>& capabilities,
                                                profile::Tier tier);

// What the assistant says of an unavailable capability: its refusal in the
// language (the Russian one standing in for a missing English one), else
// "<name> недоступно: <reason>" / "<name> is not available: <reason>".
std::string not_available_text(const Capability& capability, BlockedReason reason, bool english);

// The report of the registry for `tier`: loaded (for `account`, as above),
// validated, every capability judged, in file order.
Result<CapabilitiesReport> capabilities_report_rows(const AccountScope* account, profile::Tier tier,
                                                    bool english);

// The report as one JSON object: tier, total, available, blocked, verified,
// rows [{id, name, what, available, blocked_by, refusal, evidence, min_tier}].
std::string capabilities_report_json(const CapabilitiesReport& report);

}  // namespace kelno::permissions
