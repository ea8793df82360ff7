// Engine detection: the tools folder, the CUDA libraries, the Vulkan loader
// found through the loader's cache or the library folders, the backend for
// the GPU's vendor, and the engine_status command.

#include "engine/detection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/commands.hpp"
#include "engine/tool_paths.hpp"
#include "profile/profile_env.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"

namespace kelno::engine {
namespace {

namespace fs = std::filesystem;
using profile::GpuVendor;
using test::write_file;

// The flags of a libc6 library of this machine's ABI in the loader's cache,
// and of one of another ABI.
#if defined(__x86_64__) && !defined(__ILP32__)
constexpr std::int32_t kHostFlags = 0x0303;
constexpr std::int32_t kForeignFlags = 0x0003;  // i386
#elif defined(__aarch64__)
constexpr std::int32_t kHostFlags = 0x0a03;
constexpr std::int32_t kForeignFlags = 0x0303;  // x86-64
#else
constexpr std::int32_t kHostFlags = 0x0003;
constexpr std::int32_t kForeignFlags = 0x0001;  // not libc6
#endif

// One row of the fake loader cache: its flags, the library name looked up, and the path it
// resolves to.
struct CacheEntry {
    std::int32_t flags;
    std::string name;
    std::string path;
};

// Appends the raw bytes of `v` as they sit in memory, so the file takes the host's byte order.
template <class T>
void put(std::string& out, T v) {
    char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    out.append(bytes, sizeof v);
}

// A cache file as ldconfig writes it: header, entries, then the strings.
std::string ld_cache(const std::vector<CacheEntry>& entries) {
    // Header: the 20-byte magic, two 4-byte counts, 4 flag bytes and 16 zero bytes make 48; each
    // entry is 4+4+4+4+8 = 24 bytes. So with one entry the strings start at byte 72.
    const std::uint32_t strings_at = 48 + 24 * static_cast<std::uint32_t>(entries.size());
    std::string strings;
    std::string table;
    for (const auto& e : entries) {
        // Name and path are stored as offsets from the start of the file, each string ending in a
        // NUL; with one entry the name sits at 72 and the path right after its NUL.
        const auto key = strings_at + static_cast<std::uint32_t>(strings.size());
        strings += e.name + '\0';
        const auto value = strings_at + static_cast<std::uint32_t>(strings.size());
        strings += e.path + '\0';
        put(table, e.flags);
        put(table, key);
        put(table, value);
        put<std::uint32_t>(table, 0);
        put<std::uint64_t>(table, 0);
    }
    // The cache reader looks for this magic at the very start of the file.
    std::string out = "glibc-ld.so.cache1.1";
    put(out, static_cast<std::uint32_t>(entries.size()));
    put(out, static_cast<std::uint32_t>(strings.size()));
    out += std::string("\x02\0\0\0", 4);  // little-endian flag and padding
    out += std::string(16, '\0');         // extension offset and reserved words
    // Entries come right after the header and the strings after the entries, matching strings_at.
    return out + table + strings;
}

class EngineFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.open("kelno-engine")); }
    fs::path dir() const { return dir_.dir(); }

    // A tools folder with the server and the first `cuda_libs` CUDA libraries.
    fs::path tools(const std::string& name, int cuda_libs) {
        const fs::path root = dir() / name;
        write_file(root / "llama/llama-server", "x");
        for (int i = 0; i < cuda_libs; ++i) write_file(root / "cudart" / kCudaLibraries[i], "x");
        return root;
    }

private:
    test::TempAppdata dir_;
};

TEST_F(EngineFiles, VulkanLoaderThroughTheCacheOrTheLibraryFolders) {
    const fs::path lib = dir() / "lib";
    write_file(lib / "libvulkan.so.1.3.239", "elf");
    fs::create_directories(dir() / "folder");
    const std::string real = (lib / "libvulkan.so.1.3.239").string();
    const std::string missing = (dir() / "gone/libvulkan.so.1").string();
    const std::string folder = (dir() / "folder").string();
    struct Case {
        const char* name;
        std::optional<std::string> cache;  // none: no cache file
        bool link_in_folder;               // <folders>/libvulkan.so.1 links to the real file
        bool expected;
    };
    // Only an entry with the host's flags, the exact name "libvulkan.so.1" and a path to an
    // existing file counts; a stale or wrong entry falls back to the folders.
    const Case cases[] = {
        {"listed in the cache", ld_cache({{kHostFlags, "libvulkan.so.1", real}}), false, true},
        {"listed for another ABI only", ld_cache({{kForeignFlags, "libvulkan.so.1", real}}), false, false},
        {"listed under another name only", ld_cache({{kHostFlags, "libvulkan.so", real}}), false, false},
        {"a stale cache entry, found in a folder", ld_cache({{kHostFlags, "libvulkan.so.1", missing}}), true,
         true},
        {"a cache entry naming a folder", ld_cache({{kHostFlags, "libvulkan.so.1", folder}}), false, false},
        {"no cache, found in a folder", std::nullopt, true, true},
        {"no cache and nothing in the folders", std::nullopt, false, false},
        {"a cache in another format", "ld.so-1.7.0" + ld_cache({{kHostFlags, "libvulkan.so.1", real}}), false,
         false},
        {"a truncated cache", ld_cache({{kHostFlags, "libvulkan.so.1", real}}).substr(0, 80), false, false},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case keeps each cache file and link apart.
        const fs::path here = dir() / ("run" + std::to_string(run++));
        // lib64 is never created, so a missing search folder has to be skipped, not treated as an
        // error.
        LibrarySearch search{here / "ld.so.cache", {here / "lib64", here / "lib"}};
        if (c.cache) write_file(search.cache_file, *c.cache);
        fs::create_directories(here / "lib");
        if (c.link_in_folder) fs::create_symlink(real, here / "lib/libvulkan.so.1");
        EXPECT_EQ(vulkan_loader_present(search), c.expected);
    }

    // A link whose target is gone is no loader.
    const fs::path dangling = dir() / "dangling";
    fs::create_directories(dangling);
    fs::create_symlink(missing, dangling / "libvulkan.so.1");
    // The symlink exists but its target does not, so the folder check must look through the link.
    EXPECT_FALSE(vulkan_loader_present(LibrarySearch{dir() / "no-cache", {dangling}}));
}

TEST_F(EngineFiles, CachedPathsOfOneLibraryInCacheOrder) {
    const fs::path cache = dir() / "ld.so.cache";
    write_file(cache, ld_cache({{kHostFlags, "libz.so.1", "/lib/libz.so.1"},
                                {kHostFlags, "libvulkan.so.1", "/usr/local/lib/libvulkan.so.1"},
                                {kForeignFlags, "libvulkan.so.1", "/usr/lib32/libvulkan.so.1"},
                                {kHostFlags, "libvulkan.so.1", "/usr/lib/libvulkan.so.1"}}));
    // Only entries with the exact name and the host's flags are returned, in cache order; the
    // other-ABI entry and libz are left out.
    EXPECT_EQ(cached_library_paths(cache, "libvulkan.so.1"),
              (std::vector<fs::path>{"/usr/local/lib/libvulkan.so.1", "/usr/lib/libvulkan.so.1"}));
}

TEST_F(EngineFiles, BackendByVendorAndTheCudaLibraries) {
    const fs::path with_loader = dir() / "with-loader";
    write_file(with_loader / "libvulkan.so.1", "elf");
    struct Case {
        GpuVendor vendor;
        int cuda_libs;
        bool vulkan;
        const char* backend;
        bool cuda_needed;
        bool cuda_present;
    };
    // In this table an NVIDIA card gets cuda whatever is installed, and CUDA counts as needed
    // until three libraries are present; AMD and Intel get vulkan only with a loader, otherwise
    // cpu; an unknown vendor gets cpu even with a loader.
    const Case cases[] = {
        {GpuVendor::nvidia, 0, false, "cuda", true, false},
        {GpuVendor::nvidia, 2, true, "cuda", true, false},
        {GpuVendor::nvidia, 3, false, "cuda", false, true},
        {GpuVendor::amd, 0, true, "vulkan", false, false},
        {GpuVendor::amd, 3, false, "cpu", false, true},
        {GpuVendor::intel, 0, true, "vulkan", false, false},
        {GpuVendor::intel, 0, false, "cpu", false, false},
        {GpuVendor::unknown, 0, true, "cpu", false, false},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(profile::vendor_name(c.vendor)) + " libs " + std::to_string(c.cuda_libs) +
                     (c.vulkan ? " vulkan" : ""));
        EngineSources sources;
        // A separate tools folder per case, since tools() only ever adds files.
        sources.bin_dir = tools("tools" + std::to_string(run++), c.cuda_libs);
        // The Vulkan loader is found only through the folder list, since the cache path does not
        // exist.
        sources.libraries = LibrarySearch{dir() / "no-cache", {c.vulkan ? with_loader : dir() / "empty"}};
        profile::Hardware hw;
        hw.gpu_name = "Some GPU";
        hw.gpu_vendor = c.vendor;
        const EngineStatus st = detect_engine(hw, sources);
        EXPECT_EQ(backend_name(st.recommended), c.backend);
        EXPECT_EQ(st.cuda_needed, c.cuda_needed);
        EXPECT_EQ(st.cuda_present, c.cuda_present);
        EXPECT_EQ(st.vulkan_present, c.vulkan);
        // tools() always writes the server, so every case finds it.
        EXPECT_TRUE(st.found);
        EXPECT_EQ(st.gpu_name, "Some GPU");
    }
}

TEST_F(EngineFiles, DefaultCandidatesBelowTheProgram) {
    // The program lives in T/a/b/c/d/e/f/prog: the climb ends at the fifth
    // ancestor after its own folder's parent, a.
    const fs::path prog = dir() / "a/b/c/d/e/f/prog";
    // The program's own llama and bin folders come first, then data/bin and bin of each ancestor
    // upwards.
    std::vector<fs::path> expected{prog / "llama", prog / "bin"};
    for (const char* up : {"a/b/c/d/e/f", "a/b/c/d/e", "a/b/c/d", "a/b/c", "a/b"}) {
        expected.push_back(dir() / up / "data/bin");
        expected.push_back(dir() / up / "bin");
    }
    EngineSources sources;
    sources.program_dir = prog;
    sources.libraries = LibrarySearch{dir() / "no-cache", {}};
    profile::Hardware hw;
    hw.gpu_vendor = GpuVendor::nvidia;

    // Nothing installed: not found, and the CUDA test looks in the first candidate.
    EngineStatus st = detect_engine(hw, sources);
    EXPECT_EQ(st.searched, expected);
    EXPECT_FALSE(st.found);
    EXPECT_EQ(st.path, std::nullopt);
    EXPECT_TRUE(st.cuda_needed);
    // With no server found anywhere, the CUDA check looks in the first candidate's cudart folder.
    for (int i = 0; i < 3; ++i) write_file(prog / "llama/cudart" / kCudaLibraries[i], "x");
    EXPECT_TRUE(cuda_runtime_present(sources));

    // Two servers; only the later one has the CUDA libraries, so it is the tools folder.
    fs::remove_all(prog / "llama");
    // Two tools folders: the earlier candidate has no CUDA libraries and the later one has all
    // three.
    tools("a/b/c/d/e/f/prog/bin", 0);
    tools("a/b/c/data/bin", 3);
    st = detect_engine(hw, sources);
    EXPECT_TRUE(st.found);
    EXPECT_EQ(st.path, dir() / "a/b/c/data/bin/llama/llama-server");
    EXPECT_TRUE(st.cuda_present);
    EXPECT_FALSE(st.cuda_needed);

    // Without a known program folder there is nowhere to look.
    EXPECT_EQ(detect_engine(hw, EngineSources{}).searched, std::vector<fs::path>{});
    EXPECT_FALSE(detect_engine(hw, EngineSources{}).found);
}

// engine_status on a fake machine (a DRM card and a fake nvidia-smi) with
// KELNO_BIN_DIR naming a tools folder of the test's own.
class EngineStatusCommand : public testing::FakeMachine {
protected:
    // Runs the command through the engine command table, like the app does.
    CommandResult run_engine_status() {
        return test::run_command(engine_command_entries(), app_, "engine_status");
    }
    std::string engine_status() { return test::answer_text("engine_status", run_engine_status()); }

    // Builds the exact JSON text, keys in the command's order; vulkanPresent is whatever this
    // host's own loader check returns, so the expectation follows the machine running the test.
    std::string expected(const fs::path& bin, bool found, bool cuda_needed, bool cuda_present,
                         const std::string& gpu, const std::string& vendor, const std::string& backend) {
        const std::string server = (bin / "llama/llama-server").string();
        return R"({"found":)" + std::string(found ? "true" : "false") + R"(,"path":)" +
               (found ? "\"" + server + "\"" : "null") + R"(,"searched":[")" + bin.string() +
               R"("],"cudaNeeded":)" + (cuda_needed ? "true" : "false") + R"(,"cudaPresent":)" +
               (cuda_present ? "true" : "false") + R"(,"gpuName":")" + gpu + R"(","gpuVendor":")" + vendor +
               R"(","recommendedBackend":")" + backend + R"(","vulkanPresent":)" +
               (vulkan_loader_present() ? "true" : "false") + "}";
    }
};

TEST_F(EngineStatusCommand, AnswersForTheToolsFolderAndTheMeasuredGpu) {
    EXPECT_EQ(test::error_text("engine_status", run_engine_status()), "требуется вход в Kelno");
    // The sign-in check comes before any GPU probe, so the fake nvidia-smi never ran.
    EXPECT_EQ(smi_runs(), 0);
    sign_in();

    const fs::path bin = dir_ / "tools";
    // With KELNO_BIN_DIR set, the search list is that one folder.
    test::ScopedEnv env("KELNO_BIN_DIR", bin.string());
    add_card("card0", "0x10de", "0x2786");
    fake_smi("printf 'NVIDIA GeForce RTX 4070, 12282\\n'");

    // An empty tools folder.
    fs::create_directories(bin);
    // An empty tools folder: nothing found, and CUDA needed on an NVIDIA card.
    EXPECT_EQ(engine_status(),
              expected(bin, false, true, false, "NVIDIA GeForce RTX 4070", "nvidia", "cuda"));

    // The server and all CUDA libraries.
    write_file(bin / "llama/llama-server", "x");
    for (auto lib : kCudaLibraries) write_file(bin / "cudart" / lib, "x");
    EXPECT_EQ(engine_status(), expected(bin, true, false, true, "NVIDIA GeForce RTX 4070", "nvidia", "cuda"));

    // An AMD card: Vulkan when the machine has its loader.
    fs::remove_all(sys() / "class/drm/card0");
    // An AMD card keeps the CUDA libraries present but no longer needed, and the backend depends
    // on this host's Vulkan loader.
    add_card("card0", "0x1002", "0x73bf", 16ull << 30);
    EXPECT_EQ(engine_status(), expected(bin, true, false, true, "AMD [1002:73bf]", "amd",
                                        vulkan_loader_present() ? "vulkan" : "cpu"));
}

}  // namespace
}  // namespace kelno::engine
