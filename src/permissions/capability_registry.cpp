/*
 * Finds, reads and checks the capability registry, a JSON list of capabilities, and judges each
 * entry against a tier. load_capability_registry takes the first existing file among the candidate
 * paths and parses it with a field table built per call. In that table the tier reader records a
 * tier name it does not know, so the error text can name it. validate_capability_registry checks
 * ids, evidence and modules, and assess_capability gives the blocked reason. capability_status
 * turns the list into short rows for the onboarding prompt; capabilities_report_rows turns it into
 * full report rows, which capabilities_report_json serializes.
 */
#include "permissions/capability_registry.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <system_error>

#include "core/account_scope.hpp"
#include "engine/tool_paths.hpp"
#include "foundation/file_io.hpp"
#include "foundation/json.hpp"
#include "foundation/unique_fd.hpp"
#include "foundation/utf8.hpp"

namespace kelno::permissions {
namespace fs = std::filesystem;

namespace {

// The same file name is looked up in every candidate directory.
constexpr std::string_view kRegistryName = "capabilities.json";

// The first "min_tier" that names no tier, met while reading: the JSON
// layer's readers word only its own faults, so this one is worded here.
struct UnknownTier {
    // Stays false unless TierReader met a text that parse_tier rejected.
    bool found = false;
    std::string value;
    std::size_t at = 0;  // offset just past the value
};

// "T1" .. "T5" exactly; anything else stops the reading and is kept in
// `unknown` for the error text.
struct TierReader {
    using type = profile::Tier;
    // Points at the UnknownTier of the parse call that built this reader, so the reader must not
    // outlive that call.
    UnknownTier* unknown;

    // A value that is not text fails inside json::text.read and leaves `unknown` untouched, so the
    // JSON layer's own error is used. Only a text rejected by parse_tier is recorded, with n.end
    // as the offset for the position in the message.
    bool read(json::detail::Cursor& c, const json::Node& n, profile::Tier& out) const {
        std::string name;
        if (!json::text.read(c, n, name)) return false;
        if (auto tier = profile::parse_tier(name)) {
            out = *tier;
            return true;
        }
        *unknown = {true, std::move(name), n.end};
        return false;
    }
};

// Lists every tier of kAllTiers by its tier_name in backquotes, comma-separated, with no comma
// before the first. The JSON layer's position suffix for the stored offset is appended.
std::string unknown_tier_text(const UnknownTier& t, std::string_view text) {
    std::string out = "unknown variant `" + t.value + "`, expected one of ";
    for (auto tier : profile::kAllTiers) {
        if (tier != profile::kAllTiers[0]) out += ", ";
        out += "`" + std::string(profile::tier_name(tier)) + "`";
    }
    return out + json::position_suffix(text, t.at);
}

// The module names a capability may belong to besides the core.
bool known_module(std::string_view module) {
    // The module name is trimmed and lowered in ASCII. An empty or blank name means the core and
    // is accepted; otherwise only "whmcs" in any letter case passes, so " WHMCS " is accepted.
    std::string lowered(utf8::trim(module));
    if (lowered.empty()) return true;
    std::ranges::transform(lowered, lowered.begin(),
                           [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; });
    return lowered == "whmcs";
}

}  // namespace

std::string_view blocked_reason_text(BlockedReason reason, bool english) {
    switch (reason) {
        case BlockedReason::NotEnoughResources:
            return english ? "Not enough resources" : "Не хватает ресурсов";
        case BlockedReason::NotBuiltYet: return english ? "Not built yet" : "Ещё не сделано";
    }
    // Reached only for a value outside the two enumerators; it gives an empty text.
    return {};
}

// The order is the priority. The account's profile directory comes first, and only when an account
// is given. Next come the program directory's data folder and the program directory itself,
// skipped when program_dir is empty. Then comes KELNO_DATA_DIR, only when set and valid UTF-8.
// Three paths relative to the working directory come last; the final two are fixed strings.
std::vector<fs::path> capability_registry_paths(const AccountScope* account) {
    const fs::path name{std::string(kRegistryName)};
    std::vector<fs::path> out;
    if (account != nullptr) out.push_back(account->paths().profile_dir / name);
    if (const fs::path program = engine::program_dir(); !program.empty()) {
        out.push_back(program / "data" / name);
        out.push_back(program / name);
    }
    if (const char* dir = std::getenv("KELNO_DATA_DIR"); dir != nullptr && utf8::valid_utf8(dir))
        out.push_back(fs::path(dir) / name);
    out.push_back(fs::path("data") / name);
    out.emplace_back("../data/capabilities.json");
    out.emplace_back("../../data/capabilities.json");
    return out;
}

Result<Registry> parse_capability_registry(std::string_view text, const fs::path& path) {
    // The tables are built per reading: the tier reader reports into this call's `unknown`.
    UnknownTier unknown;
    // Required fields fail the reading when absent; or_default fields take an empty text or false.
    const auto capability_fields = json::record<Capability>(
        "Capability",
        {
            json::field("id", &Capability::id, json::required()),
            json::field("name", &Capability::name, json::required()),
            json::field("name_en", &Capability::name_en, json::or_default("")),
            json::field("what", &Capability::what, json::required()),
            json::field("what_en", &Capability::what_en, json::or_default("")),
            json::field("module", &Capability::module, json::or_default("")),
            json::field("permission", &Capability::permission, json::required()),
            json::field("needs_tool_calling", &Capability::needs_tool_calling, json::or_default(false)),
            json::field("min_tier", &Capability::min_tier, TierReader{&unknown}, json::required()),
            json::field("verified", &Capability::verified, json::or_default(false)),
            json::field("evidence", &Capability::evidence, json::or_default("")),
            json::field("evidence_en", &Capability::evidence_en, json::or_default("")),
            json::field("refusal", &Capability::refusal, json::or_default("")),
            json::field("refusal_en", &Capability::refusal_en, json::or_default("")),
        });
    const auto registry_fields =
        json::record<Registry>("Registry", {json::field("capabilities", &Registry::capabilities,
                                                        json::list(capability_fields), json::required())});

    auto registry = json::read_text(text, registry_fields);
    if (registry) return std::move(*registry);
    // When the tier reader recorded a name, its text replaces the JSON layer's error, because
    // reading stopped at that value. The file path is prefixed so the message shows which file is
    // damaged.
    const std::string cause = unknown.found ? unknown_tier_text(unknown, text) : registry.error();
    return fail("повреждён " + path.string() + ": " + cause);
}

// The first existing candidate is used even if it then fails to read or parse; later candidates
// are not tried. The not-found message rebuilds the list by calling capability_registry_paths
// again.
Result<Registry> load_capability_registry(const AccountScope* account) {
    const auto candidates = capability_registry_paths(account);
    auto chosen = std::ranges::find_if(candidates, path_exists);
    if (chosen == candidates.end())
        return fail("реестр возможностей не найден, искали в: " +
                    joined_paths(capability_registry_paths(account)));
    auto text = read_text_file(*chosen);
    if (!text) return fail("не удалось прочитать " + chosen->string() + ": " + text.error());
    return parse_capability_registry(*text, *chosen);
}

// Duplicates are checked first, over the whole list. Counts are kept in a map ordered by id bytes,
// so the reported duplicate is the smallest such id, not the first in the file: ids b, a, b, a
// report "a" twice. The map's views point into `capabilities`.
Status validate_capability_registry(const std::vector<Capability>& capabilities) {
    std::map<std::string_view, std::size_t> occurrences;  // byte order
    for (const auto& c : capabilities) ++occurrences[c.id];
    for (const auto& [id, count] : occurrences) {
        if (count > 1)
            return fail("возможность " + std::string(id) + " описана " + std::to_string(count) + " раз");
    }
    // Then each entry is checked in file order for an empty id, verified without evidence, and an
    // unknown module; the first failure is returned.
    for (const auto& c : capabilities) {
        if (c.id.empty()) return fail("возможность без идентификатора");
        if (c.verified && c.evidence.empty())
            return fail("возможность " + c.id + " помечена проверенной, но чем проверено не указано");
        if (!known_module(c.module))
            return fail("возможность " + c.id + " ссылается на неизвестный модуль " + c.module);
    }
    return {};
}

// Tiers compare by enum order. The resource check comes first, so an unverified capability above
// the tier reports NotEnoughResources.
std::optional<BlockedReason> assess_capability(const Capability& capability, profile::Tier tier) {
    if (tier < capability.min_tier) return BlockedReason::NotEnoughResources;
    if (!capability.verified) return BlockedReason::NotBuiltYet;
    return std::nullopt;
}

// The reason is always the Russian text (english is false here), matching the Russian onboarding
// prompt.
std::vector<CapabilityStatus> capability_status(const std::vector<Capability>& capabilities,
                                                profile::Tier tier) {
    std::vector<CapabilityStatus> out;
    out.reserve(capabilities.size());
    for (const auto& c : capabilities) {
        const auto blocked = assess_capability(c, tier);
        CapabilityStatus row{c.id, c.what, !blocked, std::nullopt};
        if (blocked) row.reason = std::string(blocked_reason_text(*blocked, false));
        out.push_back(std::move(row));
    }
    return out;
}

// Preference order: the English refusal when english is set, then the Russian refusal (also for
// English without its own), then a sentence built from the name and the reason. That sentence uses
// name_en, falling back to name.
std::string not_available_text(const Capability& capability, BlockedReason reason, bool english) {
    if (english && !capability.refusal_en.empty()) return capability.refusal_en;
    if (!capability.refusal.empty()) return capability.refusal;
    if (english) {
        const std::string& name = capability.name_en.empty() ? capability.name : capability.name_en;
        return name + " is not available: " + std::string(blocked_reason_text(reason, true));
    }
    return capability.name + " недоступно: " + std::string(blocked_reason_text(reason, false));
}

// The registry is loaded and validated first; any failure returns before a row is built.
Result<CapabilitiesReport> capabilities_report_rows(const AccountScope* account, profile::Tier tier,
                                                    bool english) {
    KELNO_ASSIGN_OR_RETURN(Registry registry, load_capability_registry(account));
    KELNO_TRY(validate_capability_registry(registry.capabilities));
    CapabilitiesReport report;
    report.tier = tier;
    for (const auto& c : registry.capabilities) {
        const auto blocked = assess_capability(c, tier);
        CapabilityReportRow row;
        row.id = c.id;
        row.name = english && !c.name_en.empty() ? c.name_en : c.name;
        row.what = english && !c.what_en.empty() ? c.what_en : c.what;
        row.available = !blocked;
        if (blocked) {
            row.blocked_by = std::string(blocked_reason_text(*blocked, english));
            row.refusal = not_available_text(c, *blocked, english);
        }
        if (!c.evidence.empty())
            row.evidence = english && !c.evidence_en.empty() ? c.evidence_en : c.evidence;
        row.min_tier = c.min_tier;
        // available and verified are counted separately, and blocked is derived: 5 rows with 3
        // available give blocked 2, whatever the verified count.
        report.available += row.available ? 1 : 0;
        report.verified += c.verified ? 1 : 0;
        report.rows.push_back(std::move(row));
    }
    report.total = report.rows.size();
    report.blocked = report.total - report.available;
    return report;
}

// The counts come before the rows array, and each row's members are written in a fixed order, with
// min_tier written by its tier name.
std::string capabilities_report_json(const CapabilitiesReport& report) {
    json::Writer w;
    w.begin_object()
        .member("tier", profile::tier_name(report.tier))
        .member("total", report.total)
        .member("available", report.available)
        .member("blocked", report.blocked)
        .member("verified", report.verified)
        .key("rows")
        .begin_array();
    for (const auto& row : report.rows) {
        w.begin_object()
            .member("id", row.id)
            .member("name", row.name)
            .member("what", row.what)
            .member("available", row.available)
            .member("blocked_by", row.blocked_by)
            .member("refusal", row.refusal)
            .member("evidence", row.evidence)
            .member("min_tier", profile::tier_name(row.min_tier))
            .end_object();
    }
    w.end_array().end_object();
    return w.take();
}

}  // namespace kelno::permissions
