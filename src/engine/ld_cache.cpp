/*
 * Reads glibc's loader cache and the default library folders to tell whether a shared library
 * could be loaded, without loading it. cached_library_paths checks the header, then walks the
 * fixed-size entries, keeping those whose flags match this machine's ABI and whose name equals the
 * soname. library_installed tries those cached paths first, then the folders from
 * system_library_search, and stops at the first one that exists.
 */
#include "engine/ld_cache.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "foundation/file_io.hpp"

namespace kelno::engine {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "glibc-ld.so.cache1.1";
constexpr std::size_t kHeaderSize = 48;
constexpr std::size_t kEntrySize = 24;
constexpr std::size_t kCountOffset = 20;
// A real cache is well below a megabyte; a larger file is not one.
constexpr std::size_t kMaxCacheSize = 16u << 20;

constexpr std::int32_t kTypeMask = 0x00ff;
constexpr std::int32_t kElfLibc6 = 0x0003;
constexpr std::int32_t kArchMask = 0xff00;

// The architecture bits of this machine's libraries in the cache; -1 where
// they are not known (every libc6 entry is then taken).
#if defined(__x86_64__) && !defined(__ILP32__)
constexpr std::int32_t kHostArch = 0x0300;
constexpr std::string_view kTriplet = "x86_64-linux-gnu";
#elif defined(__aarch64__)
constexpr std::int32_t kHostArch = 0x0a00;
constexpr std::string_view kTriplet = "aarch64-linux-gnu";
#elif defined(__i386__)
constexpr std::int32_t kHostArch = 0x0000;
constexpr std::string_view kTriplet = "i386-linux-gnu";
#else
constexpr std::int32_t kHostArch = -1;
constexpr std::string_view kTriplet = "";
#endif

// Both tests must pass: the type bits say libc6 and, when the host architecture is known, the
// architecture bits match. On x86-64, flags 0x0303 pass, while 0x0003 fails because its
// architecture bits are 0.
bool host_abi(std::int32_t flags) {
    if ((flags & kTypeMask) != kElfLibc6) return false;
    return kHostArch < 0 || (flags & kArchMask) == kHostArch;
}

// The cache is written in this machine's byte order.
template <class T>
T read_at(const std::string& data, std::size_t offset) {
    T v{};
    std::memcpy(&v, data.data() + offset, sizeof v);
    return v;
}

// The NUL-terminated text at `offset`; none when it runs past the end.
std::optional<std::string_view> text_at(const std::string& data, std::uint32_t offset) {
    // Offsets come from the file itself, so each one is bounds-checked. Text with no NUL before
    // the end of the file is rejected rather than read past the buffer.
    if (offset >= data.size()) return std::nullopt;
    const std::size_t end = data.find('\0', offset);
    if (end == std::string::npos) return std::nullopt;
    return std::string_view(data).substr(offset, end - offset);
}

// An entry at `path` that is not a folder, following links.
bool usable_file(const fs::path& path) {
    // The error_code overload makes an unreadable path yield false instead of throwing. fs::status
    // follows links, so a dangling link counts as missing.
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

}  // namespace

LibrarySearch system_library_search() {
    LibrarySearch search;
    // Multiarch folders exist only for a known triplet and are tried before the generic ones.
    if (!kTriplet.empty()) {
        search.folders.push_back(fs::path("/lib") / kTriplet);
        search.folders.push_back(fs::path("/usr/lib") / kTriplet);
    }
    for (const char* dir : {"/lib64", "/usr/lib64", "/lib", "/usr/lib"}) search.folders.emplace_back(dir);
    return search;
}

std::vector<fs::path> cached_library_paths(const fs::path& cache_file, std::string_view soname) {
    std::vector<fs::path> out;
    const auto data = read_small_file(cache_file, kMaxCacheSize);
    // The size check comes first so that the later `size() - kHeaderSize` cannot underflow.
    if (!data || data->size() < kHeaderSize || !data->starts_with(kMagic)) return out;
    const auto count = read_at<std::uint32_t>(*data, kCountOffset);
    // The product is taken in 64 bits so a huge count cannot wrap around. Once this check passes,
    // every entry's fixed fields lie inside the file. For example, a 120-byte file holds three
    // entries (48 + 3×24); a count of 4 needs 96 bytes but only 72 remain, so nothing is listed.
    if (static_cast<std::uint64_t>(count) * kEntrySize > data->size() - kHeaderSize) return out;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = kHeaderSize + std::size_t{i} * kEntrySize;
        if (!host_abi(read_at<std::int32_t>(*data, at))) continue;
        // The name offset is at +4 and the path offset at +8 within each entry.
        const auto key = text_at(*data, read_at<std::uint32_t>(*data, at + 4));
        if (!key || *key != soname) continue;
        if (const auto value = text_at(*data, read_at<std::uint32_t>(*data, at + 8));
            value && !value->empty())
            out.emplace_back(std::string(*value));
    }
    return out;
}

bool library_installed(const LibrarySearch& search, std::string_view soname) {
    // A cached path that no longer exists is skipped, and the search falls through to the default
    // folders.
    for (const auto& path : cached_library_paths(search.cache_file, soname)) {
        if (usable_file(path)) return true;
    }
    for (const auto& folder : search.folders) {
        if (usable_file(folder / soname)) return true;
    }
    return false;
}

}  // namespace kelno::engine
