/*
 * Reads, checks, writes and holds the account's permission record. Reading parses permissions.json
 * into a StoredRecord whose mode texts keep their end offsets. record_of then turns those texts
 * into enums, reporting the earliest bad one with its position, and parse_permission_record
 * appends the program's own deny entries. Writing serialises the record to pretty JSON and
 * replaces the file through the atomic writer with mode 0600, checking that the task may still
 * write both before and after the folder is created. allowed_folders_from_texts turns user texts
 * into folders and refuses any that overlap the data root or the program folder. The in-memory
 * copy sits in PermissionState behind its mutex and is only swapped or copied whole.
 */
#include "permissions/permission_record.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/paths.hpp"
#include "engine/tool_paths.hpp"
#include "foundation/file_io.hpp"
#include "foundation/json.hpp"
#include "foundation/logging.hpp"
#include "foundation/unique_fd.hpp"
#include "foundation/utf8.hpp"
#include "platform/known_folders.hpp"

namespace kelno::permissions {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSignedOut = "требуется вход в Kelno";

// ---- reading -------------------------------------------------------------------
//
// The mode texts are read as strings with the place where each ends, and
// checked once the whole record is read: the JSON layer judges the shape, this
// file the allowed texts, and the first bad text (in text order) is reported
// with its line and column like any other reading error.

struct PlacedText {
    std::string text;
    std::size_t end = 0;  // offset just past the value in the file's text
};

struct PlacedTextReader {
    using type = PlacedText;
    // The text is read first, then the node's end offset is kept so a later refusal can point at
    // this value.
    bool read(json::detail::Cursor& c, const json::Node& n, PlacedText& out) const {
        if (!json::text.read(c, n, out.text)) return false;
        out.end = n.end;
        return true;
    }
};

struct StoredRule {
    bool enabled = false;
    std::optional<PlacedText> mode;
};

// The capability map in text order, every rule kept (a later one for the
// same id wins when the record is built, but each is checked).
using StoredRules = std::vector<std::pair<std::string, StoredRule>>;

// Built once on first use. "enabled" must be present, while "mode" may be absent and then stays
// none.
const json::Record<StoredRule>& stored_rule_record() {
    static const auto r = json::record<StoredRule>(
        "CapabilityRule", {
                              json::field("enabled", &StoredRule::enabled, json::required()),
                              json::field("mode", &StoredRule::mode, json::optional(PlacedTextReader{}),
                                          json::or_default(std::optional<PlacedText>())),
                          });
    return r;
}

struct StoredRulesReader {
    using type = StoredRules;
    // Reads the capabilities object key by key through read_map. Each value is read as a
    // CapabilityRule record and appended in text order, so a repeated id yields two entries. One
    // bad rule fails the whole map.
    bool read(json::detail::Cursor& c, const json::Node& n, StoredRules& out) const {
        auto each = [](json::detail::Cursor& cur, const std::string& key, const json::Node& v, void* p) {
            StoredRule rule;
            if (!json::detail::read_record(cur, v, stored_rule_record().info(), &rule)) return false;
            static_cast<StoredRules*>(p)->emplace_back(key, std::move(rule));
            return true;
        };
        // Collected locally and moved into `out` only on success, so a failed read leaves `out`
        // untouched.
        StoredRules rules;
        if (!json::detail::read_map(c, n, &rules, each)) return false;
        out = std::move(rules);
        return true;
    }
};

// Mirrors the file. Every field defaults when its key is absent. deny_apps defaults to empty here,
// unlike PermissionRecord, and gets the program's own two entries later from complete_denied_apps.
struct StoredRecord {
    std::vector<std::string> paths;
    bool whole_disk_read = false;
    std::vector<std::string> deny_apps;
    std::vector<std::string> deny_commands;
    StoredRules capabilities;
    bool cloud = false;
    PlacedText executor{"dry-run"};
    PlacedText approval_mode{"actions"};
};

const json::Record<StoredRecord>& stored_record() {
    static const auto r = json::record<StoredRecord>(
        "Settings",
        {
            json::field("paths", &StoredRecord::paths, json::or_default(std::vector<std::string>())),
            json::field("читать_весь_диск", &StoredRecord::whole_disk_read, json::or_default(false)),
            json::field("deny_apps", &StoredRecord::deny_apps, json::or_default(std::vector<std::string>())),
            json::field("deny_commands", &StoredRecord::deny_commands,
                        json::or_default(std::vector<std::string>())),
            json::field("capabilities", &StoredRecord::capabilities, StoredRulesReader{},
                        json::or_default(StoredRules())),
            json::field("cloud", &StoredRecord::cloud, json::or_default(false)),
            json::field("executor", &StoredRecord::executor, PlacedTextReader{},
                        json::or_default(PlacedText{"dry-run"})),
            json::field("approval_mode", &StoredRecord::approval_mode, PlacedTextReader{},
                        json::or_default(PlacedText{"actions"})),
        });
    return r;
}

// Keeps the bad text that ends earliest. All texts come from one file, so a smaller end offset
// means earlier in the text. For example, a bad executor ending at 120 and a bad capability mode
// ending at 80 give the mode as the one reported.
struct BadText {
    const PlacedText* value = nullptr;
    std::string_view expected;

    void consider(const PlacedText& candidate, std::string_view allowed) {
        if (value == nullptr || candidate.end < value->end) {
            value = &candidate;
            expected = allowed;
        }
    }
};

constexpr std::string_view kExecutorTexts = "`dry-run` or `live`";
constexpr std::string_view kApprovalTexts = "one of `actions`, `all`, `never`";

// The record of a stored one whose shape was read, or the reader's message
// for the first mode text that is not allowed.
Result<PermissionRecord> record_of(StoredRecord&& stored, std::string_view text) {
    BadText bad;
    PermissionRecord record;
    // Conversion continues past a bad text so that every text is considered and the earliest one
    // is reported, not the first one checked.
    if (auto e = executor_from_text(stored.executor.text)) {
        record.executor = *e;
    } else {
        bad.consider(stored.executor, kExecutorTexts);
    }
    if (auto m = approval_mode_from_text(stored.approval_mode.text)) {
        record.approval_mode = *m;
    } else {
        bad.consider(stored.approval_mode, kApprovalTexts);
    }
    for (auto& [id, stored_rule] : stored.capabilities) {
        CapabilityRule rule{.enabled = stored_rule.enabled, .mode = std::nullopt};
        if (stored_rule.mode) {
            if (auto m = approval_mode_from_text(stored_rule.mode->text)) {
                rule.mode = *m;
            } else {
                bad.consider(*stored_rule.mode, kApprovalTexts);
            }
        }
        // A later rule for the same id overwrites the earlier one, but the earlier rule's mode was
        // still checked above.
        record.capabilities.insert_or_assign(id, rule);
    }
    // The message joins the bad text, the allowed texts and a line-and-column suffix computed from
    // the value's end offset in `text`.
    if (bad.value != nullptr) {
        return fail("unknown variant `" + bad.value->text + "`, expected " + std::string(bad.expected) +
                    json::position_suffix(text, bad.value->end));
    }
    // The remaining fields are copied only once every text is valid. Folders are kept as written,
    // without normalising.
    record.allowed_folders.assign(stored.paths.begin(), stored.paths.end());
    record.whole_disk_read = stored.whole_disk_read;
    record.denied_apps = std::move(stored.deny_apps);
    record.denied_commands = std::move(stored.deny_commands);
    record.cloud_allowed = stored.cloud;
    return record;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // std::ranges::equal returns false for differing lengths. Only A-Z are folded; other bytes,
    // including non-ASCII ones, must match exactly.
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
        return lower(x) == lower(y);
    });
}

// Appends each of the program's own entries that the list lacks.
void complete_denied_apps(std::vector<std::string>& apps) {
    // For example, a list holding "  KELNO " matches the executable name after trimming and
    // folding, so only the desktop file is appended. Existing entries are kept as written.
    for (std::string_view own : {kOwnExecutableName, kOwnDesktopFile}) {
        const bool present = std::ranges::any_of(apps, [&](const std::string& entry) {
            return equal_ignoring_ascii_case(utf8::trim(entry), utf8::trim(own));
        });
        if (!present) apps.emplace_back(own);
    }
}

// ---- allowed folders -------------------------------------------------------------

// `p` without separators at its end ("/a/b/" is "/a/b").
fs::path without_trailing_separator(fs::path p) {
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

// `inner` is `outer` or lies below it, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
    // Compares whole components, so "/a/bc" is not within "/a/b". An inner path shorter than the
    // outer one stops the mismatch early and gives false.
    return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    // Resolves links in the part of the path that exists. If that fails, the lexical normal form
    // is used instead.
    fs::path out = fs::weakly_canonical(p, ec);
    return without_trailing_separator(ec ? p.lexically_normal() : out);
}

}  // namespace

// Every value other than Live gives "dry-run".
std::string_view executor_text(Executor executor) { return executor == Executor::Live ? "live" : "dry-run"; }

std::optional<Executor> executor_from_text(std::string_view text) {
    if (text == "dry-run") return Executor::DryRun;
    if (text == "live") return Executor::Live;
    return std::nullopt;
}

std::string_view approval_mode_text(ApprovalMode mode) {
    switch (mode) {
        case ApprovalMode::Actions: return "actions";
        case ApprovalMode::All: return "all";
        case ApprovalMode::Never: return "never";
    }
    // Reached only for a value outside the three enumerators.
    return "actions";
}

std::optional<ApprovalMode> approval_mode_from_text(std::string_view text) {
    if (text == "actions") return ApprovalMode::Actions;
    if (text == "all") return ApprovalMode::All;
    if (text == "never") return ApprovalMode::Never;
    return std::nullopt;
}

// For example, "files.write" is true, "files.read" is false, and "browser.dom.read" is false
// because only the exact id "browser.dom" counts.
bool is_side_effecting_capability(std::string_view id) {
    if (id == "browser.dom") return true;
    for (std::string_view ending : {".write", ".delete", ".launch", ".control", ".run"}) {
        if (id.ends_with(ending)) return true;
    }
    return false;
}

// An explicit rule always wins. Without one, side-effecting ids are denied and all others allowed,
// so "files.delete" with no rule is denied.
bool capability_allowed(const PermissionRecord& record, std::string_view id) {
    if (auto rule = record.capabilities.find(id); rule != record.capabilities.end())
        return rule->second.enabled;
    return !is_side_effecting_capability(id);
}

void set_capability_rule(PermissionRecord& record, std::string_view id, bool enabled) {
    // Replaces the whole rule, so any per-capability mode is dropped.
    record.capabilities.insert_or_assign(std::string(id),
                                         CapabilityRule{.enabled = enabled, .mode = std::nullopt});
}

Result<std::string> permission_record_json(const PermissionRecord& record) {
    // All folders are checked before any JSON is written, so a bad path yields no partial text.
    for (const auto& folder : record.allowed_folders) {
        if (!utf8::valid_utf8(folder.native())) {
            return fail("не удалось подготовить настройки: путь " + utf8::lossy(folder.native()) +
                        " содержит символы не в кодировке UTF-8");
        }
    }
    json::Writer w(json::Writer::Style::Pretty);
    w.begin_object();
    w.key("paths").begin_array();
    for (const auto& folder : record.allowed_folders) w.value(folder.native());
    w.end_array();
    w.member("читать_весь_диск", record.whole_disk_read);
    w.member("deny_apps", record.denied_apps);
    w.member("deny_commands", record.denied_commands);
    w.key("capabilities").begin_object();
    for (const auto& [id, rule] : record.capabilities) {
        w.key(id).begin_object();
        w.member("enabled", rule.enabled);
        // A rule without a mode is written as null, keeping the key present in every rule.
        w.key("mode");
        if (rule.mode) {
            w.value(approval_mode_text(*rule.mode));
        } else {
            w.null();
        }
        w.end_object();
    }
    w.end_object();
    w.member("cloud", record.cloud_allowed);
    w.member("executor", executor_text(record.executor));
    w.member("approval_mode", approval_mode_text(record.approval_mode));
    w.end_object();
    return w.take();
}

// Both the shape stage and the text stage prefix "повреждён <where>". The deny list is completed
// only when both pass.
Result<PermissionRecord> parse_permission_record(std::string_view text, std::string_view where) {
    auto stored = json::read_text(text, stored_record());
    if (!stored) return fail("повреждён " + std::string(where) + ": " + stored.error());
    auto record = record_of(std::move(*stored), text);
    if (!record) return fail("повреждён " + std::string(where) + ": " + record.error());
    complete_denied_apps(record->denied_apps);
    return record;
}

Result<PermissionRecord> load_permission_record(const fs::path& file) {
    std::error_code ec;
    // fs::exists with an error code returns false when the check itself fails, so that case also
    // yields the defaults, which include the two own deny entries.
    if (!fs::exists(file, ec)) return PermissionRecord{};
    auto text = read_text_file(file);
    if (!text) return fail("не удалось прочитать " + file.string() + ": " + text.error());
    return parse_permission_record(*text, file.string());
}

Result<PermissionRecord> load_account_permissions(const AccountScope& scope) {
    return load_permission_record(scope.paths().permissions_file);
}

Status save_permission_record(const AccountTask& task, const PermissionRecord& record) {
    if (!task.scope() || !task.can_write()) return fail(std::string(kSignedOut));
    const fs::path& file = task.scope()->paths().permissions_file;
    if (!file.has_parent_path()) return fail("не удалось определить папку профиля");
    const fs::path folder = file.parent_path();
    // Serialising comes before creating the folder, so a non-UTF-8 folder fails without touching
    // the disk.
    KELNO_ASSIGN_OR_RETURN(const std::string text, permission_record_json(record));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(with_os_error("не удалось создать " + folder.string() + ": ", ec));
    // Checked again because the task's right to write may end while the folder is being created.
    if (!task.can_write()) return fail(std::string(kSignedOut));
    auto written = atomic_write_file(file, text, AtomicWrite{.mode = 0600});
    // An error whose replaced() is true still counts as saved. It is only logged as a warning that
    // the folder was not flushed.
    if (!written && !written.error().replaced())
        return fail(with_os_error("не удалось записать " + file.string() + ": ", written.error().error));
    if (!written) {
        log::warn(log::kLibTarget, "права сохранены, но папка не сброшена на диск",
                  {{"path", file.string()}, {"error", os_error_text(written.error().error)}});
    }
    return {};
}

Result<std::vector<fs::path>> allowed_folders_from_texts(std::span<const std::string> texts) {
    std::vector<fs::path> folders;
    for (const auto& text : texts) {
        // Texts that normalise to nothing are dropped without an error.
        if (auto folder = platform::normalize_folder_paths(text)) folders.push_back(std::move(*folder));
    }
    // The guarded roots are the data root and, when known, the program folder, both resolved so
    // that links cannot hide an overlap.
    std::vector<fs::path> guarded{resolved(app_data_root())};
    if (fs::path program = engine::program_dir(); !program.empty()) guarded.push_back(resolved(program));
    for (const auto& folder : folders) {
        const fs::path real = resolved(folder);
        for (const auto& root : guarded) {
            // Both directions are refused: a folder inside a root, or a root inside the folder,
            // such as allowing a parent of the data root. The stored folder stays unresolved.
            if (within(real, root) || within(root, real)) {
                return fail("нельзя разрешить папку " + folder.string() +
                            ": она пересекается с данными или файлами Kelno");
            }
        }
    }
    // fs::path orders component by component. std::unique then keeps the first of neighbours that
    // differ only by trailing separators, such as "/a/b" and "/a/b/".
    std::ranges::sort(folders);
    auto same = [](const fs::path& a, const fs::path& b) {
        return without_trailing_separator(a) == without_trailing_separator(b);
    };
    folders.erase(std::unique(folders.begin(), folders.end(), same), folders.end());
    return folders;
}

void replace_permission_record(PermissionState& state, PermissionRecord record) {
    {
        std::lock_guard lock(state.mu);
        // Swapping keeps the locked section to an exchange of members.
        std::swap(state.record, record);
    }
    // The old record is destroyed here, outside the lock.
}

PermissionRecord held_permission_record(PermissionState& state) {
    std::lock_guard lock(state.mu);
    // The copy is made under the lock, so a reader never sees a record half replaced.
    return state.record;
}

}  // namespace kelno::permissions
