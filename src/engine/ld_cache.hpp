#pragma once
// Finding a shared library the way the dynamic loader would, without loading
// it: the loader's cache (/etc/ld.so.cache, the file `ldconfig` writes), then
// the system's default library folders.
//
// The cache is read in glibc's format "glibc-ld.so.cache1.1": a 48-byte
// header (magic and version, the entry count, the length of the string
// table, flags, the offset of the extensions, reserved words) followed by
// 24-byte entries (flags, the offsets of the library's name and of its path,
// an unused word, the hardware capabilities). Offsets count from the start
// of the file. Only entries of this machine's ABI count (libc6 and, on
// x86-64 and AArch64, the 64-bit library flag), as the loader would not load
// the others. A file in another format, or a damaged one, lists nothing.

#include <filesystem>
#include <string_view>
#include <vector>

namespace kelno::engine {

// Where a library is looked for; tests point both at fakes.
struct LibrarySearch {
    std::filesystem::path cache_file = "/etc/ld.so.cache";
    // The loader's default folders, tried after the cache, in order.
    std::vector<std::filesystem::path> folders;
};

// The cache file and the default folders of this system: /lib/<triplet>,
// /usr/lib/<triplet> (the multiarch folders of this machine's architecture),
// /lib64, /usr/lib64, /lib, /usr/lib.
LibrarySearch system_library_search();

// The paths that the cache file lists for the library named `soname` (such
// as "libvulkan.so.1") for this machine's ABI, in cache order. Nothing when
// the file cannot be read or is not a cache.
std::vector<std::filesystem::path> cached_library_paths(const std::filesystem::path& cache_file,
                                                        std::string_view soname);

// Whether the library `soname` is installed where the loader finds it: a path
// of the cache, or `soname` in one of the folders, that exists and is not a
// folder (a link counts by what it points to).
bool library_installed(const LibrarySearch& search, std::string_view soname);

}  // namespace kelno::engine
