#pragma once
// The model hub as the library sees it: the file list of one repository
// (with the SHA-256 that large-file storage keeps for each big file), the
// choice of one file by name, and the wording of failed hub requests.
//
// Every request builds its own client (net::http_client) and goes to
// net::hub_endpoint(), except the licence lookup, which always asks the
// public hub. Repository ids and file paths go into the request paths as
// they are. Nothing is cached.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "net/hub.hpp"
#include "net/settings_source.hpp"

namespace kelno::downloader {

// One file of a repository.
struct RepoFile {
    std::string path;    // inside the repository, "/" between folders
    std::string sha256;  // the large-file digest as the hub lists it; empty outside large-file storage
    std::uint64_t size = 0;
};

struct RepoTree {
    std::string repo;
    std::string license;          // "не указана" when the hub names none
    std::vector<RepoFile> files;  // in the hub's order; never empty
};

// Where hub requests go: the account's network settings (proxy, mirror) and
// the hub asked for the licence (the public one; tests point it elsewhere).
struct HubAccess {
    net::SettingsSource settings = net::no_account_settings;
    std::string licence_base = std::string(net::kDefaultHubEndpoint);
};

// The repository's files and licence. Errors: the client's, a failed
// request (classify_download_error), "не удалось разобрать ответ {url}:
// {cause}", "{url} ответил {status}: {body, 200 characters}", "репозиторий
// {repo} пуст или не найден". A failed licence lookup only gives "не указана".
Result<RepoTree> fetch_repo_tree(std::string_view repo, const HubAccess& access = {});

// The file whose path is `name`, else the one file whose path ends with it.
// Errors: "в репозитории {repo} нет файла {name}", "имя {name} подходит к
// {n} файлам в {repo}, укажите полное: {paths}".
Result<RepoFile> find_repo_file(const RepoTree& tree, std::string_view name);

// `text` when it has at most `max` characters (Unicode scalar values), else
// its first `max` characters and "…".
std::string truncate_error_text(std::string_view text, std::size_t max);

// A failed request (the client's error text) worded for the user: a short
// reason after `context` (an address, or "при скачивании"), an empty line
// and the hint on proxy and mirror settings.
std::string classify_download_error(std::string_view context, std::string_view failure);

// The answer of repo_files: [{"path", "size", "sha256"}, ...].
std::string repo_files_json(const RepoTree& tree);

// The "{url} ответил {status}: {body}" text of a failing status.
std::string status_error(std::string_view url, int status, std::string_view body);

}  // namespace kelno::downloader
