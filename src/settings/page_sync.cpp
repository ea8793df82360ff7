#include "settings/page_sync.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/account_scope.hpp"
#include "foundation/digest.hpp"
#include "settings/normalize.hpp"
#include "settings/store.hpp"

namespace kelno::settings {
namespace {

// Accounts whose records are kept; older ones (finished guest sessions, say)
// are forgotten.
constexpr std::size_t kAccounts = 4;
constexpr std::size_t kBasesPerAccount = 64;

using Base = SettingsPages::Base;

std::string account_key(const AccountScope& scope) { return scope.paths().settings_db.string(); }

void remember(SettingsPages& pages, const std::string& account, std::string revision, std::string text) {
    std::lock_guard lock(pages.mu);
    if (!pages.bases.contains(account) && pages.bases.size() >= kAccounts) pages.bases.clear();
    auto& list = pages.bases[account];
    std::erase_if(list, [&](const Base& b) { return b.revision == revision; });
    list.push_back({std::move(revision), std::move(text)});
    if (list.size() > kBasesPerAccount) list.pop_front();
}

std::optional<std::string> find_base(SettingsPages& pages, const std::string& account,
                                     const std::string& revision) {
    std::lock_guard lock(pages.mu);
    auto it = pages.bases.find(account);
    if (it == pages.bases.end()) return std::nullopt;
    for (const auto& b : it->second) {
        if (b.revision == revision) return b.text;
    }
    return std::nullopt;
}

// Three-way merge of JSON values of the same shape: where the page's value
// differs from the base it last saw, the page's value wins; elsewhere the
// current one stays. Objects are merged member by member; arrays and scalars
// are single values.
nlohmann::json merge(const nlohmann::json& base, const nlohmann::json& page, const nlohmann::json& current) {
    if (base.is_object() && page.is_object() && current.is_object()) {
        nlohmann::json out = current;
        for (const auto& [key, value] : page.items()) {
            auto b = base.find(key);
            auto c = current.find(key);
            if (b == base.end() || c == current.end()) {
                out[key] = value;
            } else {
                out[key] = merge(*b, value, *c);
            }
        }
        return out;
    }
    return page != base ? page : current;
}

nlohmann::json as_json(const AppSettings& s) {
    return nlohmann::json::parse(serialize_settings(s), nullptr, /*allow_exceptions=*/false);
}

}  // namespace

std::string settings_revision(const AppSettings& s) { return sha256_hex(serialize_settings(s)); }

std::string settings_answer(SettingsPages& pages, const AccountScope& scope, const AppSettings& s) {
    std::string text = serialize_settings(s);
    std::string revision = sha256_hex(text);
    std::string answer = text;
    answer.pop_back();  // the closing brace
    answer += ",\"revision\":\"" + revision + "\"}";
    remember(pages, account_key(scope), std::move(revision), std::move(text));
    return answer;
}

Result<AppSettings> save_page_settings(SettingsPages& pages, AccountScope& scope, AppSettings sent,
                                       const std::optional<std::string>& revision) {
    if (!revision) return store_settings(scope, std::move(sent));
    const std::string account = account_key(scope);
    return rewrite_settings(scope, [&](Result<AppSettings> current) -> Result<AppSettings> {
        // An unreadable row has nothing worth keeping: the record replaces it.
        if (!current) return std::move(sent);
        if (settings_revision(*current) == *revision) return std::move(sent);
        auto base_text = find_base(pages, account, *revision);
        if (!base_text) return fail(kStaleSettings);
        KELNO_ASSIGN_OR_RETURN(AppSettings base, parse_settings(*base_text));
        // Base and sent record are compared normalised, as the current one
        // is: a value the page did not touch then compares equal byte for
        // byte (the same writer made all three texts), and what the page set
        // counts only when it survives normalisation.
        const auto merged = merge(as_json(normalize_settings(std::move(base))),
                                  as_json(normalize_settings(std::move(sent))), as_json(*current));
        return json::read_value(merged, app_settings_record());
    });
}

}  // namespace kelno::settings
