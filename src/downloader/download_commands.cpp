/*
 * Serves the page commands repo_files, download_model and cancel_download. Each invoke_ function
 * reads its arguments and requires a login through the macros before calling the plain function.
 * download_model picks the repository and ties one stop source to both the account's task and the
 * process-wide slot. It then fetches the listing, finds the file and downloads it. It empties the
 * slot whatever the outcome, and finally records the digest, only logging if that fails.
 */
#include "downloader/download_commands.hpp"

#include <array>
#include <mutex>
#include <stop_token>

#include "core/command_args.hpp"
#include "engine/tool_paths.hpp"
#include "foundation/logging.hpp"
#include "net/settings_source.hpp"
#include "profile/state.hpp"
#include "profile/store.hpp"
#include "recipes/catalog.hpp"

namespace kelno::downloader {
namespace {

constexpr std::string_view kFallbackRepo = "unsloth/Qwen3.5-9B-GGUF";
constexpr std::string_view kLogTarget = "kelno_lib::downloader";

// The cancel slot (see the header).
std::mutex g_slot_mu;
std::optional<std::stop_source> g_slot;

std::string json_text(std::string_view s) {
    json::Writer w;
    w.value(s);
    return w.take();
}

void invoke_repo_files(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(repo, args->get<std::string>("repo"));
    KELNO_ACCOUNT(account);
    // The task is held while the listing is fetched, so the listing runs as work of the account's
    // scope.
    const AccountTask task = account->start_task();
    HubAccess hub;
    hub.settings = net::account_network_settings(account);
    answer(inv, repo_files(*repo, hub));
}

void invoke_download_model(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(file, args->get<std::string>("file"));
    KELNO_ARG(repo, args->get<std::optional<std::string>>("repo"));
    KELNO_ACCOUNT(account);
    DownloadOptions options;
    options.hub.settings = net::account_network_settings(account);
    // The default sleeper stays in place; only the network settings come from the account.
    answer(inv, download_model(app, account, *file, *repo, options));
}

void invoke_cancel_download(AppContext& app, Invocation&& inv) {
    KELNO_LOGIN();
    cancel_download();
    answer(inv, CommandResult("null"));
}

constexpr std::array kEntries{
    NamedEntry{"cancel_download", &invoke_cancel_download},
    NamedEntry{"download_model", &invoke_download_model},
    NamedEntry{"repo_files", &invoke_repo_files},
};

}  // namespace

CommandResult repo_files(const std::string& repo, const HubAccess& hub) {
    KELNO_ASSIGN_OR_RETURN(const RepoTree tree, fetch_repo_tree(repo, hub));
    return repo_files_json(tree);
}

CommandResult download_model(AppContext& app, const AccountHandle& account, const std::string& file,
                             const std::optional<std::string>& repo, const DownloadOptions& options) {
    const profile::Tier tier =
        profile::effective_tier(profile::current_profile(app.state<profile::ProfileState>(), *account));
    KELNO_ASSIGN_OR_RETURN(const recipes::Catalog catalog, recipes::load_recipe_catalog());
    std::string repo_id;
    // The repository is the explicit one, else the catalogue entry named after the account's tier,
    // else the fixed fallback.
    if (repo) {
        repo_id = *repo;
    } else if (auto it = catalog.profiles.find(std::string(profile::tier_name(tier)));
               it != catalog.profiles.end()) {
        repo_id = it->second.llm;
    } else {
        repo_id = std::string(kFallbackRepo);
    }

    // Cancelled by cancel_download and by the end of the account's scope.
    const AccountTask task = account->start_task();
    std::stop_source cancel;
    // The callback holds a copy of the source, which shares its stop state, so ending the
    // account's scope raises `cancel`. The callback is unregistered when the function returns.
    std::stop_callback on_logout(task.stop_token(), [cancel]() mutable { cancel.request_stop(); });
    {
        std::lock_guard lock(g_slot_mu);
        // The slot gets a copy that shares stop state with `cancel`, so cancel_download reaches
        // this download's token.
        g_slot = cancel;
    }
    // The lambda is invoked immediately, so the slot reset below runs even when a macro inside
    // returns a failure early.
    auto downloaded = [&]() -> Result<std::pair<RepoFile, std::filesystem::path>> {
        KELNO_ASSIGN_OR_RETURN(const RepoTree tree, fetch_repo_tree(repo_id, options.hub));
        KELNO_ASSIGN_OR_RETURN(RepoFile chosen, find_repo_file(tree, file));
        auto progress = [&app](const DownloadProgress& p) {
            app.emit("download:progress", download_progress_json(p));
        };
        KELNO_ASSIGN_OR_RETURN(
            std::filesystem::path path,
            download_file(engine::models_dir(), repo_id, chosen, progress, cancel.get_token(), options));
        return std::pair{std::move(chosen), std::move(path)};
    }();
    {
        std::lock_guard lock(g_slot_mu);
        g_slot.reset();
    }
    if (!downloaded) return fail(std::move(downloaded.error()));

    const auto& [chosen, path] = *downloaded;
    // At this point the file is already verified and in place, so a failed record only logs a
    // warning and the path is still answered.
    if (auto recorded = record_download(repo_id, chosen, path); !recorded) {
        log::warn(kLogTarget, "не удалось записать SHA-256 модели", {{"error", recorded.error()}});
    }
    // The answer is the path encoded as a JSON string literal.
    return json_text(path.string());
}

void cancel_download() {
    std::lock_guard lock(g_slot_mu);
    // The stop is requested while the lock is held, so the slot cannot be emptied halfway through
    // the call.
    if (g_slot) g_slot->request_stop();
}

std::span<const NamedEntry> downloader_command_entries() { return kEntries; }

}  // namespace kelno::downloader
