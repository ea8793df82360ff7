#pragma once
// The hub's search for GGUF repositories and the host names the hub serves
// from, for the model download view. Every call builds its own client and
// asks the hub again; nothing is kept.

#include <span>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "downloader/hub_client.hpp"
#include "foundation/result.hpp"

namespace kelno::downloader {

// `text` percent-encoded for a query: letters, digits, "-", "." and "_" kept,
// a space as %20, every other byte as %XX (upper-case hex).
std::string encode_search_query(std::string_view text);

// The family label of a repository id: its name after the last "/", without
// a final "-GGUF" (capitals only), up to (not including) its second "-".
std::string model_family(std::string_view repo);

// The answer of search_models: [{"repo", "family", "downloads"}, ...] in the
// hub's order, at most 12; [] without asking the hub for a query shorter than
// two bytes once trimmed. Errors: the client's, a failed request
// (classify_download_error), "поиск не удался: {status}: {body, 160
// characters}", "ответ поиска не разобран: {cause}".
Result<std::string> search_models(std::string_view query, const HubAccess& hub);

// The answer of download_hosts: the host names of the hub's metadata
// document (hubDomains, lfsDomains, cdnDomains) sorted, once each. Errors:
// the client's, a failed request, "не удалось разобрать {url}: {cause}" (the
// body is read whatever the status), "в {url} нет поля {key}".
Result<std::string> download_hosts(const HubAccess& hub);

// search_models and download_hosts.
std::span<const NamedEntry> hub_search_command_entries();

}  // namespace kelno::downloader
