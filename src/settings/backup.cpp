/*
 * Wraps the account's settings in a versioned envelope for export and reads one back for import.
 * export_settings loads the stored record, strips its secrets and writes the envelope.
 * import_settings parses the text with import_record, checks format and version, then hands the
 * merge to rewrite_settings, which gets the current record and stores the record that is returned.
 */
#include "settings/backup.hpp"

#include "core/account_scope.hpp"
#include "core/paths.hpp"
#include "foundation/json.hpp"
#include "settings/normalize.hpp"
#include "settings/store.hpp"
#include "whmcs/credentials.hpp"

namespace kelno::settings {
namespace {

constexpr std::string_view kFormat = "kelno-settings";
constexpr std::uint32_t kVersion = 1;

// The envelope as read; "exported_at_unix" names no field here and is not read.
struct Import {
    std::string format;
    std::uint32_t version = 0;
    AppSettings settings;
};

const json::Record<Import>& import_record() {
    static const auto r = json::record<Import>(
        "Import", {
                      json::field("format", &Import::format, json::required()),
                      json::field("version", &Import::version, json::required()),
                      json::field("settings", &Import::settings, app_settings_record(), json::required()),
                  });
    return r;
}

}  // namespace

Result<std::string> export_settings(AccountScope& scope) {
    KELNO_ASSIGN_OR_RETURN(AppSettings s, load_settings(scope));
    // Both changes touch only this loaded copy, never the stored record.
    s.external.api_key.clear();
    s.network.proxy = split_proxy_password(s.network.proxy).url;

    json::Writer w(json::Writer::Style::Pretty);
    w.begin_object()
        .member("format", kFormat)
        .member("version", kVersion)
        .member("exported_at_unix", unix_now_secs())
        .key("settings");
    write_settings(w, s);
    w.end_object();
    return w.take();
}

Result<AppSettings> import_settings(AccountScope& scope, std::string_view text) {
    auto backup = json::read_text(text, import_record());
    if (!backup) return fail("это не резервная копия Kelno: " + backup.error());
    if (backup->format != kFormat) return fail("в файле другой формат резервной копии");
    // Equal and older versions are accepted; only a newer one is refused.
    if (backup->version > kVersion) {
        return fail("резервная копия новее этой версии Kelno (формат " + std::to_string(backup->version) +
                    ")");
    }

    // Read and written in one step, so nothing stored in between is lost
    // unnoticed.
    return rewrite_settings(scope, [&](Result<AppSettings> current) -> Result<AppSettings> {
        // A failure to read the current record aborts the rewrite before anything is changed.
        KELNO_TRY(current);
        // A proxy password in the backup's URL is kept: the store puts it in
        // its protected file.
        AppSettings next = std::move(backup->settings);
        next.external.api_key.clear();
        next.user = current->user;
        next.active_model = current->active_model;
        next.active_runtime = current->active_runtime;
        // The billing address is compared after normalising, and a failure to clear the
        // credentials aborts the import.
        if (normalize_settings(next).whmcs.url != current->whmcs.url) {
            KELNO_TRY(whmcs::clear_credentials(scope.paths()));
        }
        return next;
    });
}

}  // namespace kelno::settings
