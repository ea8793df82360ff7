#include "engine/runtime_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>

#include "core/account_scope.hpp"
#include "core/app_context.hpp"
#include "core/command_args.hpp"
#include "foundation/digest.hpp"
#include "foundation/file_io.hpp"
#include "foundation/json.hpp"
#include "foundation/unique_fd.hpp"
#include "foundation/utf8.hpp"
#include "net/hub.hpp"
#include "net/probe.hpp"

namespace kelno::engine {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Minimum time between "downloading" events, so a fast stream does not flood listeners; the final
// count is emitted once more after the stream ends.
constexpr auto kProgressGap = std::chrono::milliseconds(250);
constexpr std::string_view kRuntimeEvent = "runtime://progress";
// Returned both when the target exists before the download and when the final rename finds the
// name taken, so an installed version is never overwritten.
constexpr std::string_view kVersionInstalled =
    "эта версия runtime уже установлена как общий ресурс; перезапись запрещена";

// ---- unpacking ---------------------------------------------------------------

// Why unpacking stopped, before each caller words it.
struct Fault {
    // unsafe: a name or link leaves the tree; too_large: the Budget ran out; reader: libarchive
    // failed; system: an OS call failed with errno. unpack_flat maps these kinds onto its own
    // error kinds, while unpack_tree passes on only the text.
    enum class Kind : unsigned char { unsafe, too_large, reader, system };
    Kind kind;
    std::string text;
};

Fault unsafe_fault() { return {Fault::Kind::unsafe, std::string(kUnsafeArchivePath)}; }
Fault system_fault(int err) { return {Fault::Kind::system, os_error_text(err)}; }

// Falls back to a fixed text when libarchive has no message or only an empty one.
std::string reader_text(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr && *text != '\0' ? std::string(text) : std::string("ошибка чтения архива");
}

// An open archive: zip, or tar compressed with gzip (or not at all).
class ArchiveReader {
public:
    // archive_read_new may return null; open() reports that as a reader fault, and the destructor
    // skips the free.
    ArchiveReader() : a_(archive_read_new()) {}
    ~ArchiveReader() {
        if (a_ != nullptr) archive_read_free(a_);
    }
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // The system's text when the file cannot be opened, the reader's when it
    // is not an archive it can read.
    std::optional<Fault> open(const fs::path& path) {
        // O_NOFOLLOW makes a symlink at the archive path fail to open instead of being read
        // through.
        fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd_) return system_fault(errno);
        if (a_ == nullptr) return Fault{Fault::Kind::reader, "нет памяти для чтения архива"};
        // Only zip, tar and the gzip filter are enabled, so any other format or compression is
        // refused by the reader.
        archive_read_support_format_zip(a_);
        archive_read_support_format_tar(a_);
        archive_read_support_filter_gzip(a_);
        // The reader pulls the file in 64 KiB reads from the descriptor held in fd_.
        if (archive_read_open_fd(a_, fd_.get(), 64 * 1024) != ARCHIVE_OK)
            return Fault{Fault::Kind::reader, reader_text(a_)};
        return std::nullopt;
    }

    archive* get() const { return a_; }

private:
    // The destructor body frees the reader before the member fd_ is destroyed, so the descriptor
    // stays open as long as libarchive may read it.
    archive* a_;
    UniqueFd fd_;
};

// What an archive may still unpack to.
struct Budget {
    UnpackLimits limits;
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;

    // Counts before checking: with limits.entries = 3, the fourth header is refused. The running
    // count also numbers the temporary files in write_entry_file.
    std::optional<Fault> count_entry() {
        if (++entries > limits.entries)
            return Fault{Fault::Kind::too_large,
                         "архив слишком велик: больше " + std::to_string(limits.entries) + " записей"};
        return std::nullopt;
    }
    std::optional<Fault> grow(std::uint64_t more) {
        // Compares against the room left rather than bytes + more, so a huge `more` cannot wrap
        // the sum. bytes never exceeds limits.bytes, so the subtraction cannot underflow. With a
        // limit of 100 and 90 used, 11 is refused and 10 is accepted.
        if (more > limits.bytes - bytes)
            return Fault{Fault::Kind::too_large, "архив слишком велик: распакованное содержимое больше " +
                                                     std::to_string(limits.bytes) + " байт"};
        bytes += more;
        return std::nullopt;
    }
};

// The entry's name as stored (bytes as the archive holds them).
std::optional<std::string> entry_name(archive_entry* e) {
    // Prefers the raw pathname and falls back to the UTF-8 form; when both are null the entry is
    // refused as unsafe.
    if (const char* name = archive_entry_pathname(e)) return std::string(name);
    if (const char* name = archive_entry_pathname_utf8(e)) return std::string(name);
    return std::nullopt;
}

// Builds the keys of the links set: components joined with '/', so "a\\b" and "a/b" give the same
// key.
std::string joined(std::span<const std::string> parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

// Whether a link at `parts` (its own name last) pointing at `target` stays
// inside the tree: a relative target that first climbs with ".." no higher
// than the top and then only descends. The folders it climbs through are
// real ones (nothing is written below a link), so by the same rule every
// link it descends through lands inside too; a ".." after a descent could
// climb out of a link's own target ("x" -> "y/.." with "y" -> ".") and is
// refused.
bool link_stays_inside(std::span<const std::string> parts, std::string_view target) {
    // Targets that are absolute, rooted at a backslash or carry a drive prefix such as "C:" are
    // refused outright.
    if (target.empty() || target.front() == '/' || target.front() == '\\') return false;
    if (target.size() >= 2 && target[1] == ':') return false;
    // Starts at the number of folders above the link. For parts {"bin","lib","x"} the depth is 2:
    // "../../y" reaches 0 and is allowed, while "../../../y" reaches -1 and is refused.
    std::ptrdiff_t depth = static_cast<std::ptrdiff_t>(parts.size()) - 1;
    bool descended = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = target.find_first_of("/\\", start);
        const std::string_view part =
            target.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // "sub/../z" is refused because ".." follows a descent, even though it would end inside.
        if (part == "..") {
            if (descended || --depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            descended = true;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

// Whether `target` is a plain name: a link to a file beside the link.
bool plain_name(std::string_view target) {
    // The three-byte view also counts NUL as a separator. unpack_flat requires every link to be a
    // plain name, so that it points at another entry of the same flat folder.
    return !target.empty() && target != "." && target != ".." &&
           target.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Opens the folder `name` in `dir`, making it when missing; never through a
// link.
std::expected<UniqueFd, Fault> open_child_folder(int dir, const std::string& name) {
    // EEXIST is tolerated so that repeated folder entries and parents made earlier are reused; the
    // openat that follows decides whether the existing name is really a folder.
    if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST)
        return std::unexpected(system_fault(errno));
    // O_DIRECTORY with O_NOFOLLOW makes an existing symlink, or anything that is not a folder,
    // fail here instead of being traversed.
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    // Saved before fstatat can overwrite errno.
    const int err = errno;
    struct stat st {};
    // A link at that name is reported as unsafe; anything else, such as a regular file of that
    // name, is reported with the openat error.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(unsafe_fault());
    return std::unexpected(system_fault(err));
}

// The folder holding an entry whose components are `parts`: each folder on
// the way opened (made when missing) below `root`.
std::expected<UniqueFd, Fault> open_parent(int root, std::span<const std::string> parts) {
    // Duplicates root so that the loop can replace dir freely without closing the caller's
    // descriptor. The last component is the entry's own name and is skipped, so a one-component
    // name gets the duplicate of root.
    UniqueFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!dir) return std::unexpected(system_fault(errno));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto next = open_child_folder(dir.get(), parts[i]);
        if (!next) return std::unexpected(std::move(next.error()));
        dir = std::move(*next);
    }
    return dir;
}

// Writes the current entry's content to `name` in `dir`: into a private
// file first (named by the process and the entry's number, made
// exclusively), which then takes the name in one step (replacing a file or
// link of that name, never writing through it). Permission bits beyond
// 0755 are dropped.
std::optional<Fault> write_entry_file(archive* a, int dir, const std::string& name, mode_t mode,
                                      Budget& budget) {
    // The pid separates concurrent processes, and budget.entries, the current entry's number,
    // separates the entries of one unpack. O_EXCL with O_NOFOLLOW then refuses anything already
    // present under that name.
    const std::string temp =
        ".kelno-unpack-" + std::to_string(::getpid()) + "-" + std::to_string(budget.entries) + ".tmp";
    UniqueFd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return system_fault(errno);
    auto fault = [&]() -> std::optional<Fault> {
        // Sparse entries may skip ranges, so end tracks the highest byte reached rather than the
        // bytes written.
        std::uint64_t end = 0;  // bytes of the file so far, holes included
        for (;;) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            const int r = archive_read_data_block(a, &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            // Warnings are accepted; only results below ARCHIVE_WARN, meaning failed or fatal,
            // abort the entry.
            if (r < ARCHIVE_WARN) return Fault{Fault::Kind::reader, reader_text(a)};
            if (offset < 0) return Fault{Fault::Kind::reader, "неверное смещение данных в архиве"};
            // Only growth past the previous end is charged, so overlapping or rewinding blocks are
            // not counted twice. A 50-byte block at offset 100, after an end of 120, charges 30.
            const auto block_end = static_cast<std::uint64_t>(offset) + size;
            if (block_end > end) {
                if (auto over = budget.grow(block_end - end)) return over;
                end = block_end;
            }
            // An empty block can still move end forward (a trailing hole); ftruncate below gives
            // the file that size.
            if (size == 0) continue;
            // Seeking to each block's offset leaves any skipped range as a hole in the file.
            if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return system_fault(errno);
            if (auto written = write_all(fd.get(), {static_cast<const char*>(block), size}); !written)
                return system_fault(written.error());
        }
        // Fixes the size at end, keeping a trailing hole as part of the file.
        if (::ftruncate(fd.get(), static_cast<off_t>(end)) != 0) return system_fault(errno);
        // Drops setuid, setgid, sticky and group or other write bits: 04777 becomes 0755, and 0644
        // stays 0644.
        if (::fchmod(fd.get(), mode & 0755) != 0) return system_fault(errno);
        // Released first so UniqueFd does not close the descriptor a second time; an EINTR from
        // close is not treated as a failure.
        const int closing = fd.release();
        if (::close(closing) != 0 && errno != EINTR) return system_fault(errno);
        // Takes the final name in one step, replacing a file or link of that name; a folder of
        // that name makes the rename fail.
        if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return system_fault(errno);
        return std::nullopt;
    }();
    // On any fault the descriptor, if still held, is closed and the temporary file is removed, so
    // no partial entry stays behind.
    if (fault) {
        fd.reset();
        ::unlinkat(dir, temp.c_str(), 0);
    }
    return fault;
}

// Puts the link `name` -> `target` in `dir` in place of anything but a
// folder of that name.
std::optional<Fault> write_entry_link(int dir, const std::string& name, const std::string& target) {
    // ENOENT is tolerated for a fresh name; unlinkat without AT_REMOVEDIR fails on a folder, and
    // that error is returned.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return system_fault(errno);
    if (::symlinkat(target.c_str(), dir, name.c_str()) != 0) return system_fault(errno);
    return std::nullopt;
}

// The entry kinds that may be unpacked; anything else refuses the archive.
enum class EntryKind : unsigned char { file, folder, link };

// Hard-link entries are refused whatever their type field says; devices, FIFOs and sockets fall to
// the default and are refused too.
std::optional<EntryKind> entry_kind(archive_entry* e) {
    if (archive_entry_hardlink(e) != nullptr) return std::nullopt;
    switch (archive_entry_filetype(e)) {
        case AE_IFREG: return EntryKind::file;
        case AE_IFDIR: return EntryKind::folder;
        case AE_IFLNK: return EntryKind::link;
        default: return std::nullopt;
    }
}

// Unpacks `archive` below `root`, the archive's tree kept.
// "." or "./" (and the like): a folder entry naming the archive's top.
bool is_dot_folder(std::string_view name) {
    // Each non-separator character must be a lone "." piece: ".", "./" and "./." pass, while "..",
    // "./a" and "a/." do not.
    if (name.empty() || name.front() != '.') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '/' || name[i] == '\\') continue;
        if (name[i] != '.') return false;
        const bool alone = (i + 1 == name.size() || name[i + 1] == '/' || name[i + 1] == '\\') &&
                           (i == 0 || name[i - 1] == '/' || name[i - 1] == '\\');
        if (!alone) return false;
    }
    return true;
}

// Entries are handled in archive order, so the links set only knows about links from earlier
// entries.
std::optional<Fault> unpack_tree(const fs::path& archive_path, const fs::path& root,
                                 const UnpackLimits& limits) {
    ArchiveReader reader;
    if (auto fault = reader.open(archive_path)) return fault;
    // Opened with O_NOFOLLOW, so the staging root cannot itself be a link, and every later openat
    // is relative to this descriptor.
    UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) return system_fault(errno);
    Budget budget{limits};
    std::set<std::string> links;  // entries written as links: nothing may land below them
    for (;;) {
        archive_entry* e = nullptr;
        const int r = archive_read_next_header(reader.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return Fault{Fault::Kind::reader, reader_text(reader.get())};
        // Counted before any other check, so every header counts toward the entry limit, including
        // skipped "./" entries.
        if (auto over = budget.count_entry()) return over;
        const auto name = entry_name(e);
        if (!name) return unsafe_fault();
        // The archive's own top folder ("./"): the staging folder itself.
        if (entry_kind(e) == EntryKind::folder && is_dot_folder(*name)) continue;
        auto parts = archive_entry_components(*name);
        const auto kind = entry_kind(e);
        if (!parts || !kind) return unsafe_fault();
        // Checks every proper prefix: for "a/b/c" the keys "a" and "a/b". A link at either of them
        // refuses the entry, because writing it would go through that link.
        for (std::size_t n = 1; n < parts->size(); ++n) {
            if (links.contains(joined(std::span(*parts).first(n)))) return unsafe_fault();
        }
        // A name ending in a separator is handled as a folder whatever its type field says.
        const bool folder = *kind == EntryKind::folder || name->back() == '/' || name->back() == '\\';
        const char* target = archive_entry_symlink(e);
        // A link is checked before anything is created, using the link's own position to bound how
        // far its ".." pieces may climb.
        if (*kind == EntryKind::link && (target == nullptr || !link_stays_inside(*parts, target)))
            return unsafe_fault();

        // Creates any missing folders above the entry, one component at a time, with none of them
        // allowed to be a link.
        auto parent = open_parent(top.get(), *parts);
        if (!parent) return std::move(parent.error());
        const std::string& last = parts->back();
        if (folder) {
            auto made = open_child_folder(parent->get(), last);
            if (!made) return std::move(made.error());
        } else if (*kind == EntryKind::link) {
            if (auto fault = write_entry_link(parent->get(), last, target)) return fault;
            // Recorded only once the link exists, so a failed link does not block later entries.
            links.insert(joined(*parts));
        } else {
            if (auto fault =
                    write_entry_file(reader.get(), parent->get(), last, archive_entry_perm(e), budget))
                return fault;
            // A file written at the same name replaced the link itself, so that name is no longer
            // a link.
            links.erase(joined(*parts));
        }
    }
    return std::nullopt;
}

// ---- downloading -------------------------------------------------------------

// The client's text for an error status: "HTTP status client error (404 Not
// Found) for url (<url>)" (server error from 500).
std::string http_status_error(std::string_view url, int status) {
    // Called only for statuses 400 to 599; from 500 up it says "server", below 500 "client".
    return std::string("HTTP status ") + (status >= 500 ? "server" : "client") + " error (" +
           net::status_text(status) + ") for url (" + std::string(url) + ")";
}

// A file in the temporary folder made for this process alone: the name
// "<prefix>XXXXXX<suffix>", mode 0600, created exclusively (a link or file
// already there is never written through).
struct PrivateTempFile {
    fs::path path;
    UniqueFd fd;
};

Result<PrivateTempFile> create_private_temp(const fs::path& dir, std::string_view prefix,
                                            std::string_view suffix) {
    // mkostemps fills the six X's and keeps suffix.size() trailing characters, so ".tar.gz" stays
    // at the end. It writes the real name back into pattern, which becomes the path.
    std::string pattern = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    return PrivateTempFile{pattern, UniqueFd(fd)};
}

// One "runtime://progress" payload, compact.
std::string runtime_progress_json(std::string_view state, std::string_view id, std::uint64_t downloaded = 0,
                                  std::uint64_t total = 0) {
    json::Writer w;
    w.begin_object().member("state", state).member("id", id);
    // Only "downloading" carries the counts; total is 0 when the server sent no length.
    if (state == "downloading") w.member("downloaded", downloaded).member("total", total);
    w.end_object();
    return w.take();
}

// The error_code overload makes this cleanup neither throw nor fail the caller.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

void remove_tree_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

bool is_hex_digest(std::string_view s) {
    // Exactly 64 lowercase hex digits; uppercase digests must pass through normalized_digest
    // first.
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The expected digest as written by the caller: white space trimmed, ASCII
// letters lowered.
std::string normalized_digest(std::string_view given) {
    // Only ASCII letters are lowered; any other byte is kept, so such a digest later fails
    // is_hex_digest.
    std::string out(utf8::trim(given));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A '%' is decoded only with two hex digits after it: "%41" becomes 'A', while "%4" or
        // "%zz" is copied as is.
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A release download address https://<host>/<owner>/<repo>/releases/download/<tag>/<asset>.
struct ReleaseAddress {
    std::string owner, repo, tag, asset;
};

std::optional<ReleaseAddress> release_address(std::string_view url) {
    // A query or fragment anywhere in the address makes it no release address.
    if (!url.starts_with("https://") || url.find_first_of("?#") != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 8;
    for (;;) {
        const std::size_t end = url.find('/', start);
        parts.emplace_back(
            url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (parts.size() != 7 || parts[3] != "releases" || parts[4] != "download") return std::nullopt;
    for (const auto& p : parts) {
        if (p.empty()) return std::nullopt;
    }
    // Only the tag and the asset are percent-decoded; the host is not checked here, and owner and
    // repo are kept raw.
    return ReleaseAddress{parts[1], parts[2], percent_decoded(parts[5]), percent_decoded(parts[6])};
}

// ".tar.gz" for an address whose path names a gzip-compressed tar, else ".zip".
std::string_view archive_suffix(std::string_view url) {
    // The check is case-sensitive, and ".tgz" is also given ".tar.gz". In this file the suffix
    // only names the temporary file; the reader finds the format itself.
    const std::string_view path = url.substr(0, url.find_first_of("?#"));
    if (path.ends_with(".tar.gz") || path.ends_with(".tgz")) return ".tar.gz";
    return ".zip";
}

// The digest the release publishes for the asset of `address`.
Result<std::string> published_digest(const net::HttpClient& client, const ReleaseAccess& access,
                                     const ReleaseAddress& address) {
    // Queries the release by tag, then takes the first asset with the same name and a well-formed
    // digest; if none has one, the install is refused.
    KELNO_ASSIGN_OR_RETURN(const auto assets,
                           read_release(client, access.api, address.owner, address.repo, address.tag));
    for (const auto& asset : assets) {
        if (asset.name == address.asset && is_hex_digest(asset.sha256)) return asset.sha256;
    }
    return fail("в релизе " + address.tag + " нет SHA-256 файла " + address.asset +
                ": непроверенный runtime не устанавливается");
}

}  // namespace

// ---- shared helpers ----------------------------------------------------------

Result<net::HttpClient> release_client(const ReleaseAccess& access) {
    net::ClientOptions options;
    options.extra_ca_file = access.extra_ca_file;
    // With a configured proxy that fails checked_proxy, the client is set to connect directly.
    // Without a proxy setting, neither option is touched.
    if (auto proxy = net::proxy_url(access.settings)) {
        if (net::checked_proxy(*proxy))
            options.proxy = std::move(proxy);
        else
            options.direct = true;  // a proxy that does not parse is ignored
    }
    auto client = net::HttpClient::build(std::move(options));
    if (!client) return fail("не удалось создать HTTP-клиент: " + client.error());
    return client;
}

Result<std::vector<ReleaseAsset>> read_release(const net::HttpClient& client, std::string_view api,
                                               std::string_view owner, std::string_view repo,
                                               std::string_view tag) {
    const std::string t(tag);
    const std::string url =
        net::hub_url(api, "repos/" + std::string(owner) + "/" + std::string(repo) + "/releases/tags/" + t);
    // Sends a user-agent header with the request to the hub API for the release tag.
    auto response = client.get(url, {{"user-agent", "Kelno"}});
    if (!response) return fail("не удалось спросить релиз " + t + ": " + response.error());
    const int status = response->head.status;
    // A 4xx or 5xx answer fails with the status text; any other status falls through to JSON
    // parsing.
    if (status >= 400 && status <= 599)
        return fail("GitHub отказал в запросе релиза " + t + ": " + http_status_error(url, status));
    auto root = json::parse(response->body);
    if (!root) return fail("релиз " + t + " не разобран: " + root.error());
    const json::Node* assets = root->kind == json::Kind::Object ? root->find("assets") : nullptr;
    if (assets == nullptr || assets->kind != json::Kind::Array)
        return fail("в релизе " + t + " нет списка файлов");
    std::vector<ReleaseAsset> out;
    for (const auto& item : assets->items) {
        // Items lacking a string name, an unsigned size or a string download link are skipped
        // rather than failing the whole release.
        if (item.kind != json::Kind::Object) continue;
        const json::Node* name = item.find("name");
        const json::Node* size = item.find("size");
        const json::Node* link = item.find("browser_download_url");
        if (name == nullptr || name->kind != json::Kind::String || size == nullptr ||
            size->kind != json::Kind::Unsigned || link == nullptr || link->kind != json::Kind::String)
            continue;
        ReleaseAsset asset{name->str, size->uint, link->str, {}};
        // A digest is kept only with the "sha256:" prefix, whose 7 characters are cut before
        // normalizing. Otherwise sha256 stays empty, which published_digest treats as having no
        // digest.
        if (const json::Node* digest = item.find("digest");
            digest != nullptr && digest->kind == json::Kind::String && digest->str.starts_with("sha256:")) {
            asset.sha256 = normalized_digest(std::string_view(digest->str).substr(7));
        }
        out.push_back(std::move(asset));
    }
    return out;
}

// Decodes UTF-8 code points and refuses separators, ':', C0 and C1 controls and DEL, as well as
// "." and "..". The values become folder names below runtimes and parts of temporary names.
Status validate_component(std::string_view value, std::string_view field) {
    auto refused = [&] { return fail("недопустимый компонент " + std::string(field)); };
    if (value.empty() || value == "." || value == "..") return refused();
    for (std::size_t i = 0; i < value.size();) {
        const utf8::CodePoint cp = utf8::decode(value, i);
        const char32_t c = cp.value;
        if (c == U'/' || c == U'\\' || c == U':' || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return refused();
        // Advances by the decoded sequence's length, so multi-byte characters are checked as whole
        // code points.
        i += cp.size;
    }
    return {};
}

std::optional<std::vector<std::string>> archive_entry_components(std::string_view name) {
    // Leading separators and drive prefixes are refused, because the result must stay relative to
    // the folder it is joined to.
    if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
    if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // a drive prefix
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = name.find_first_of("/\\", start);
        const std::string_view part =
            name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A ".." anywhere refuses the whole name, even "a/../b", which would stay inside.
        if (part == "..") return std::nullopt;
        // "." anywhere, also in front ("./llama-server", as tar writes a
        // folder packed from inside), names nothing of its own.
        if (!part.empty() && part != ".") {
            // std::string input, such as the manifest's executable, can carry a NUL byte, which
            // would cut the path short at the OS call.
            if (part.find('\0') != std::string_view::npos) return std::nullopt;
            parts.emplace_back(part);
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // A name made only of separators and dots has no components and is refused; "a//./b/" gives
    // {"a","b"}.
    if (parts.empty()) return std::nullopt;
    return parts;
}

Status extract_runtime_archive(const fs::path& archive, const fs::path& staging,
                               const RuntimeManifest& manifest, const UnpackLimits& limits) {
    // Only the fault's text is kept; its kind matters only to unpack_flat.
    if (auto fault = unpack_tree(archive, staging, limits)) return fail(std::move(fault->text));
    // The manifest goes into the staging folder before the executable check. On any failure here
    // the caller removes the whole staging folder.
    if (auto written = atomic_write_file(staging / kManifestFile, runtime_manifest_json(manifest)); !written)
        return fail(os_error_text(written.error().error));
    if (!manifest.executable) return fail("manifest не содержит executable");
    // Only a path inside the folder can name the runtime's own program.
    const auto parts = archive_entry_components(*manifest.executable);
    std::error_code ec;
    // is_regular_file follows links, so an executable that is a link resolving to a regular file
    // also passes.
    if (!parts || !fs::is_regular_file(staging / joined(*parts), ec))
        return fail("после распаковки executable не найден");
    return {};
}

std::expected<std::size_t, FlatUnpackError> unpack_flat(const fs::path& archive_path, const fs::path& folder,
                                                        const UnpackLimits& limits) {
    using Kind = FlatUnpackError::Kind;
    auto error = [](Kind kind, std::size_t index, std::string name, std::string cause) {
        return std::unexpected(FlatUnpackError{kind, index, std::move(name), std::move(cause)});
    };
    ArchiveReader reader;
    // An open failure from the OS maps to not_opened; any reader failure, including a failed
    // reader allocation, maps to unreadable.
    if (auto fault = reader.open(archive_path)) {
        return error(fault->kind == Fault::Kind::system ? Kind::not_opened : Kind::unreadable, 0, {},
                     std::move(fault->text));
    }
    // The folder must already exist; a failure to open it is reported as not_created with the
    // folder's path.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return error(Kind::not_created, 0, folder.string(), os_error_text(errno));
    Budget budget{limits};
    std::size_t written = 0;
    // index counts every header from 0, skipped folders included, so errors name the entry's
    // position in the archive.
    for (std::size_t index = 0;; ++index) {
        archive_entry* e = nullptr;
        const int r = archive_read_next_header(reader.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return error(Kind::entry_unreadable, index, {}, reader_text(reader.get()));
        if (auto over = budget.count_entry()) return error(Kind::too_large, index, {}, std::move(over->text));
        const auto name = entry_name(e);
        const auto kind = entry_kind(e);
        if (!name || !kind) return error(Kind::unsafe, index, {}, std::string(kUnsafeArchivePath));
        // Folders are skipped, because every file lands directly in `folder`.
        if (*kind == EntryKind::folder || name->back() == '/' || name->back() == '\\') continue;
        const auto parts = archive_entry_components(*name);
        if (!parts) {
            // Names made only of dots and separators, such as "./" or "..", are reported as
            // nameless rather than unsafe.
            const bool nameless = !name->empty() && name->find_first_not_of("./\\") == std::string::npos;
            if (nameless) return error(Kind::nameless, index, {}, {});
            return error(Kind::unsafe, index, {}, std::string(kUnsafeArchivePath));
        }
        // Only the last component is kept: "bin/lib/a.so" is written as "a.so", and a later entry
        // with the same last name replaces an earlier one.
        const std::string& file = parts->back();
        if (*kind == EntryKind::link) {
            const char* target = archive_entry_symlink(e);
            if (target == nullptr || !plain_name(target))
                return error(Kind::unsafe, index, file, std::string(kUnsafeArchivePath));
            if (auto fault = write_entry_link(dir.get(), file, target))
                return error(Kind::not_created, index, file, std::move(fault->text));
        } else if (auto fault =
                       write_entry_file(reader.get(), dir.get(), file, archive_entry_perm(e), budget)) {
            // write_entry_file returns only reader, too_large or system faults; the system ones
            // map to not_written.
            switch (fault->kind) {
                case Fault::Kind::reader: return error(Kind::not_read, index, file, std::move(fault->text));
                case Fault::Kind::too_large:
                    return error(Kind::too_large, index, file, std::move(fault->text));
                default: return error(Kind::not_written, index, file, std::move(fault->text));
            }
        }
        // Counts files and links written; skipped folders are not counted.
        ++written;
    }
    return written;
}

// ---- the install -------------------------------------------------------------

CommandResult install_runtime(AppContext& app, const AccountHandle& account,
                              const RuntimeInstallRequest& request, const ReleaseAccess& access,
                              const fs::path& runtimes) {
    const RuntimeManifest& m = request.manifest;
    const std::string& url = request.url;
    // Only https addresses are accepted, before any other work is done.
    if (url.size() < 8 || !url.starts_with("https://"))
        return fail("runtime можно загружать только по HTTPS");
    // All four manifest fields are checked before any of them is used in a path or a file name.
    KELNO_TRY(validate_component(m.id, "id"));
    KELNO_TRY(validate_component(m.engine, "engine"));
    KELNO_TRY(validate_component(m.backend, "backend"));
    KELNO_TRY(validate_component(m.version, "version"));

    // A valid digest is used as given. A non-empty but malformed one is refused even for a release
    // address. An empty one is looked up for a release address and refused for any other address.
    std::string expected = normalized_digest(request.sha256);
    // An offer whose digest is not known names a release asset: its digest
    // then comes from the release, and nothing is installed without one.
    const auto release = expected.empty() ? release_address(url) : std::nullopt;
    if (!is_hex_digest(expected) && !release) return fail("некорректный SHA-256 runtime");

    const fs::path target = runtimes / m.engine / m.backend / m.version;
    std::error_code ec;
    // symlink_status makes a dangling link at the target count as an existing version.
    if (fs::exists(fs::symlink_status(target, ec))) return fail(std::string(kVersionInstalled));

    KELNO_ASSIGN_OR_RETURN(const net::HttpClient client, release_client(access));
    if (release) {
        // The published digest is fetched before the download starts, so a missing digest ends the
        // install before anything is written.
        KELNO_ASSIGN_OR_RETURN(expected, published_digest(client, access, *release));
    }

    // The task lives until the function returns; its stop token is polled for each received chunk.
    const AccountTask task = account->start_task();
    const auto emit = [&](std::string payload) { app.emit(kRuntimeEvent, std::move(payload)); };

    // The download: hashed and written as it arrives.
    std::error_code temp_ec;
    const fs::path temp_dir = access.temp_dir.empty() ? fs::temp_directory_path(temp_ec) : access.temp_dir;
    if (temp_ec) return fail(os_error_text(temp_ec.value()));
    // The suffix keeps the archive's extension on the temporary name, and the id makes the name
    // recognisable in the temporary folder.
    KELNO_ASSIGN_OR_RETURN(PrivateTempFile temp,
                           create_private_temp(temp_dir, "kelno-runtime-" + m.id + "-", archive_suffix(url)));
    UniqueFd out = std::move(temp.fd);
    const fs::path archive = temp.path;
    // Closes the descriptor, if still held, and deletes the downloaded file. It serves every
    // failure until unpacking begins.
    auto failed = [&](std::string text) -> CommandResult {
        out.reset();
        remove_quietly(archive);
        return fail(std::move(text));
    };

    Sha256Stream hash;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    int status = 0;
    bool head_seen = false;
    std::optional<std::string> write_error;
    Clock::time_point last_event = Clock::now();
    const std::stop_token stop = task.stop_token();
    // Returning false for an error status stops the body from being read; head_seen records that
    // status came from here.
    const auto on_head = [&](const net::ResponseHead& head) {
        head_seen = true;
        status = head.status;
        if (status >= 400 && status <= 599) return false;
        total = head.content_length().value_or(0);
        last_event = Clock::now();
        return true;
    };
    const auto on_data = [&](std::string_view chunk) {
        // A stop request on the task ends the transfer at the next chunk.
        if (stop.stop_requested()) return false;
        // The bytes are hashed before being written, so the digest covers everything received; a
        // failed write still aborts the install.
        hash.update(chunk);
        if (auto written = write_all(out.get(), chunk); !written) {
            write_error = os_error_text(written.error());
            return false;
        }
        downloaded += chunk.size();
        if (const auto now = Clock::now(); now - last_event >= kProgressGap) {
            emit(runtime_progress_json("downloading", m.id, downloaded, total));
            last_event = now;
        }
        return true;
    };
    const auto got = client.get_streamed(url, {}, on_head, on_data);
    // A write error is reported first, since it is what stopped the stream.
    if (write_error) return failed(std::move(*write_error));
    // If the head callback never ran, a failed request is a failure to start, and a successful one
    // supplies the status from its result.
    if (!head_seen && !got) return failed("не удалось начать загрузку runtime: " + got.error());
    if (!head_seen) status = got->status;
    if (status >= 400 && status <= 599)
        return failed("сервер runtime ответил ошибкой: " + http_status_error(url, status));
    // Reached once the status is fine; an error now means the stream broke partway through.
    if (!got) return failed("загрузка runtime прервана: " + got.error());
    // Sends the final count even when less than kProgressGap has passed since the last event.
    emit(runtime_progress_json("downloading", m.id, downloaded, total));

    const std::string actual = hash.hex();
    // A mismatch deletes the downloaded file through failed().
    if (actual != expected) return failed("SHA-256 не совпал: ожидался " + expected + ", получен " + actual);
    // Closed explicitly so that an error at close surfaces before unpacking starts.
    const int closing = out.release();
    if (::close(closing) != 0 && errno != EINTR) return failed(os_error_text(errno));

    // The staging folder: fresh, beside the installed runtimes.
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The name comes from the id, the pid and the wall-clock nanoseconds, with a negative clock
    // clamped to 0. Being inside runtimes keeps the final rename on one file system.
    const fs::path staging = runtimes / (".staging-" + m.id + "-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(now_ns < 0 ? 0 : now_ns));
    // Creates runtimes if it is missing; the mkdir after it is not recursive and fails if that
    // staging name already exists.
    fs::create_directories(runtimes, ec);
    if (ec) return failed(os_error_text(ec.value()));
    if (::mkdir(staging.c_str(), 0755) != 0) return failed(os_error_text(errno));
    emit(runtime_progress_json("extracting", m.id));

    // The archive is removed after unpacking, whether or not unpacking succeeded.
    const Status unpacked = extract_runtime_archive(archive, staging, m);
    remove_quietly(archive);
    if (!unpacked) {
        remove_tree_quietly(staging);
        return fail(unpacked.error());
    }
    // Removes the staging tree for each later failure; the archive is already gone.
    auto placement_failed = [&](std::string text) -> CommandResult {
        remove_tree_quietly(staging);
        return fail(std::move(text));
    };
    // Creates the engine and backend folders above the version folder.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return placement_failed(os_error_text(ec.value()));
    // Never onto a folder that appeared meanwhile: an installed version is
    // not replaced.
    int moved = ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    // EINVAL means RENAME_NOREPLACE is not supported; the target is checked again and a plain
    // rename is used instead.
    if (moved != 0 && errno == EINVAL) {
        // A file system without that flag: the check of step 5 once more.
        if (fs::exists(fs::symlink_status(target, ec)))
            return placement_failed(std::string(kVersionInstalled));
        moved = ::rename(staging.c_str(), target.c_str());
    }
    if (moved != 0) {
        // An existing or non-empty target is reported as an installed version, not as a bare OS
        // error.
        if (errno == EEXIST || errno == ENOTEMPTY) return placement_failed(std::string(kVersionInstalled));
        return placement_failed(os_error_text(errno));
    }
    emit(runtime_progress_json("done", m.id));

    // The answer is the account's full runtime list after the install.
    KELNO_ASSIGN_OR_RETURN(const auto rows, list_runtimes(app, *account));
    return runtime_list_json(rows);
}

namespace {

void invoke_runtime_install(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    // url, sha256 and manifest are read from the invocation; the request is built from them.
    KELNO_ARG(url, args->get<std::string>("url"));
    KELNO_ARG(sha256, args->get<std::string>("sha256"));
    KELNO_ARG(manifest, args->get("manifest", runtime_manifest_record()));
    KELNO_ACCOUNT(account);
    // Only the network settings come from the account; the other ReleaseAccess fields keep their
    // defaults.
    ReleaseAccess access;
    access.settings = net::account_network_settings(account);
    answer(inv, install_runtime(app, account, {std::move(*url), std::move(*sha256), std::move(*manifest)},
                                access, runtimes_dir()));
}

// Maps the command name "runtime_install" to its handler.
constexpr std::array kEntries{
    NamedEntry{"runtime_install", &invoke_runtime_install},
};

}  // namespace

// The table has static storage, so the returned span stays valid.
std::span<const NamedEntry> runtime_install_command_entries() { return kEntries; }

}  // namespace kelno::engine
