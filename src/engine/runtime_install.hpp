#pragma once
// Installing a llama.cpp build from an archive address (runtime_install),
// and what the engine download shares with it: the release listing of
// the code-hosting service and the safe unpacking of zip and tar.gz archives.
//
// An install downloads the archive over HTTPS into a private file of the
// temporary folder, hashing it as it arrives; only an archive whose SHA-256
// equals the expected one is unpacked, into a fresh staging folder
// ".staging-<id>-<pid>-<ns>" directly in the runtimes folder, which gets the
// manifest and then moves to <engine>/<backend>/<version> in one step (never
// onto an existing folder). The runtime list reads only the third level, so
// a staging folder left by a killed install is never listed.
//
// Unpacking refuses the whole archive ("архив содержит небезопасный путь")
// at the first entry that could land outside its folder or is not a plain
// file, folder or harmless link: absolute names, drive prefixes, a leading
// "." component, any ".." component, links whose target is absolute or
// climbs out, entries below a link, hard links, devices, FIFOs and sockets.
// Files keep at most the permission bits 0755 (set-uid, set-gid and sticky
// are dropped). Every write goes through descriptors relative to the
// destination folder and never follows a link. The unpacked content is
// bounded (kUnpackLimits).
//
// Threads: an install runs on its caller's thread (a task of the account);
// it takes no lock and keeps nothing after it ends. The account task's stop
// token ends a running download.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/session_store.hpp"
#include "engine/runtimes.hpp"
#include "foundation/result.hpp"
#include "net/http_client.hpp"
#include "net/settings_source.hpp"

namespace kelno {
class AppContext;
}  // namespace kelno

namespace kelno::engine {

inline constexpr std::string_view kUnsafeArchivePath = "архив содержит небезопасный путь";

// The code-hosting service's release API.
inline constexpr std::string_view kReleaseApi = "https://api.github.com";

// Where downloads go and whom they trust; tests point these at a fake.
struct ReleaseAccess {
    net::SettingsSource settings = net::no_account_settings;  // the proxy
    std::string api = std::string(kReleaseApi);               // the release API's base
    std::optional<std::filesystem::path> extra_ca_file;       // an extra trusted authority
    std::filesystem::path temp_dir;                           // empty: the system's temporary folder
};

// The client of release downloads: the proxy of `access` when it parses
// (otherwise none and no proxy variables either), no time limits beyond the
// client's connect limit. "не удалось создать HTTP-клиент: <cause>".
Result<net::HttpClient> release_client(const ReleaseAccess& access);

// One downloadable file of a release.
struct ReleaseAsset {
    std::string name;
    std::uint64_t size = 0;
    std::string url;     // browser_download_url
    std::string sha256;  // the "sha256:" digest, lower case; empty when the release names none
};

// The assets of the release `tag` of `owner/repo`, as the API lists them:
// an element counts when its name is text, its size a whole number from 0
// and its browser_download_url text; others are skipped. Errors name the tag:
//   "не удалось спросить релиз {tag}: {client error}"
//   "GitHub отказал в запросе релиза {tag}: {status error}"
//   "релиз {tag} не разобран: {parse error}"
//   "в релизе {tag} нет списка файлов"
Result<std::vector<ReleaseAsset>> read_release(const net::HttpClient& client, std::string_view api,
                                               std::string_view owner, std::string_view repo,
                                               std::string_view tag);

// Bounds of what one archive may unpack to.
struct UnpackLimits {
    std::uint64_t bytes = 8ull << 30;  // all file contents together
    std::uint64_t entries = 100'000;
};
inline constexpr UnpackLimits kUnpackLimits{};

// Gives nothing when `value` can be a folder name, else "недопустимый
// компонент {field}": empty, "." or "..", or holding "/", "\", ":" or a
// control character (U+0000..U+001F, U+007F..U+009F).
Status validate_component(std::string_view value, std::string_view field);

// The plain components of an archive entry's name ("/" and "\" separate,
// empty and "." components dropped, a leading "./" included: tar writes it
// for a folder packed from inside), or none when the name is unsafe (empty,
// absolute, a drive or share prefix, a ".." component anywhere) or names
// nothing.
std::optional<std::vector<std::string>> archive_entry_components(std::string_view name);

// Unpacks the zip or tar.gz archive `archive` into the existing folder
// `staging` (its tree reproduced), writes `manifest` as manifest.json there
// and checks that its executable is a file. Errors: kUnsafeArchivePath, the
// size bounds, the archive reader's and the system's texts, "manifest не
// содержит executable", "после распаковки executable не найден". Entries
// written before a failure stay; the caller removes the folder.
Status extract_runtime_archive(const std::filesystem::path& archive, const std::filesystem::path& staging,
                               const RuntimeManifest& manifest, const UnpackLimits& limits = kUnpackLimits);

// Why a flat unpack failed; the engine download words each kind.
struct FlatUnpackError {
    enum class Kind : unsigned char {
        unsafe,            // kUnsafeArchivePath (cause holds it)
        too_large,         // the size bounds (cause holds the text)
        not_opened,        // the archive file cannot be opened
        unreadable,        // it cannot be read as an archive
        entry_unreadable,  // entry `index` cannot be read
        nameless,          // entry `index` has no file name
        not_read,          // the content of `name` could not be read
        not_created,       // the file `name` could not be made
        not_written,       // writing `name` failed
    };
    Kind kind = Kind::unreadable;
    std::size_t index = 0;
    std::string name;
    std::string cause;  // the reader's or the system's text
};

// Unpacks every file of the zip or tar.gz `archive` directly into the
// existing folder `folder` under the last component of its name (the
// archive's folders are not kept; of several entries with one name the last
// wins), replacing what is there through a private file and a rename.
// Folder entries are skipped; a link is kept only when its target is a plain
// name beside it. Gives the number of entries written.
std::expected<std::size_t, FlatUnpackError> unpack_flat(const std::filesystem::path& archive,
                                                        const std::filesystem::path& folder,
                                                        const UnpackLimits& limits = kUnpackLimits);

// What runtime_install was asked for.
struct RuntimeInstallRequest {
    std::string url;
    std::string sha256;
    RuntimeManifest manifest;
};

// The install for the signed-in account `account` (its runtime list for the
// answer) into `runtimes`, with "runtime://progress" events on `app`:
// {"state":"downloading","id","downloaded","total"} at most every 250 ms and
// once at the end of the body, then {"state":"extracting","id"} and
// {"state":"done","id"}. Answers the runtime list after the install, as
// runtime_list does. The archive goes to a private file of the temporary
// folder, "kelno-runtime-<id>-XXXXXX.zip" (or .tar.gz, as the address names
// it), removed whatever the outcome.
CommandResult install_runtime(AppContext& app, const AccountHandle& account,
                              const RuntimeInstallRequest& request, const ReleaseAccess& access,
                              const std::filesystem::path& runtimes);

std::span<const NamedEntry> runtime_install_command_entries();

}  // namespace kelno::engine
