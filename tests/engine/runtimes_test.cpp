// The runtime list: manifests read and refused, the rows of a runtimes tree
// with their status and notes, compatibility with the machine, the legacy
// row of the tools folder, the order of the list, and runtime_list.

#include "engine/runtimes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/command_entries.hpp"
#include "engine/tool_paths.hpp"
#include "foundation/utf8.hpp"
#include "profile/profile_env.hpp"
#include "settings/store.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"

namespace kelno::engine {
namespace {

namespace fs = std::filesystem;
using profile::GpuVendor;
using test::write_file;

// A manifest's text with the five identity keys and `extra` members
// (",\"key\": value" each).
std::string manifest(const std::string& id, const std::string& extra = "") {
    // Produces the five identity keys: name is "Name " plus the id, engine llama.cpp, backend cpu,
    // version b1. `extra` goes just before the closing brace, so it must start with a comma.
    // Without extra the text is 86 characters long, which the column numbers in the reader's
    // messages count on.
    return R"({"id": ")" + id + R"(", "name": "Name )" + id +
           R"(", "engine": "llama.cpp", "backend": "cpu", "version": "b1")" + extra + "}";
}

// The full manifest sets every member, including requires_vendor as a comma-separated list, and
// must survive a write followed by a read.
TEST(RuntimeManifest, ReadsTheKeysAndRefusesBrokenOnes) {
    RuntimeManifest full{"llama.cpp-vulkan-b12600",
                         "llama.cpp Vulkan b12600",
                         "llama.cpp",
                         "vulkan",
                         "b12600",
                         "llama-server",
                         {"llama-server", "libggml-vulkan.so"},
                         true,
                         "amd,intel",
                         true};
    // What the install writes reads back unchanged.
    EXPECT_EQ(parse_runtime_manifest(runtime_manifest_json(full)), full);

    // What a manifest with only the identity keys reads as: no executable, no required files, both
    // flags false and no vendor condition.
    RuntimeManifest bare{"a",          "Name a", "llama.cpp", "cpu",        "b1",
                         std::nullopt, {},       false,       std::nullopt, false};
    struct Case {
        const char* what;
        std::string text;
        Result<RuntimeManifest> expected;  // the manifest, or the reader's message
    };
    // Optional strings accept null while booleans refuse it, unknown keys such as url are ignored,
    // and a repeated key is refused. Columns point at the last character of the bad value: with
    // extra ,"executable":5 the comma is column 87, the key runs to 99, the colon is 100 and the 5
    // sits at 101. With no name, column 51 is the closing brace, where the missing field is
    // noticed.
    const Case cases[] = {
        {"only the identity", manifest("a"), bare},
        {"nulls and keys of its own", manifest("a", R"(,"executable":null,"requires_vendor":null,"url":"x")"),
         bare},
        {"no name", R"({"id":"a","engine":"e","backend":"b","version":"v"})",
         fail("missing field `name` at line 1 column 51")},
        {"a key twice", manifest("a", R"(,"requires_cuda":false,"requires_cuda":true)"),
         fail("duplicate field `requires_cuda` at line 1 column 124")},
        {"a flag as text", manifest("a", R"(,"requires_vulkan":"yes")"),
         fail("invalid type: string \"yes\", expected a boolean at line 1 column 110")},
        {"an executable as a number", manifest("a", R"(,"executable":5)"),
         fail("invalid type: integer `5`, expected a string at line 1 column 101")},
        {"a required file as a number", manifest("a", R"(,"required_files":["x",1])"),
         fail("invalid type: integer `1`, expected a string at line 1 column 110")},
        {"null where null is not allowed", manifest("a", R"(,"requires_cuda":null)"),
         fail("invalid type: null, expected a boolean at line 1 column 107")},
        {"not an object", R"("llama.cpp")",
         fail("invalid type: string \"llama.cpp\", expected struct RuntimeManifest at line 1 column 11")},
        {"not JSON", "llama.cpp", fail("expected value at line 1 column 1")},
    };
    // A failure is compared by its message; an unexpected success prints <ok>, so the mismatch
    // stays readable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = parse_runtime_manifest(c.text);
        if (c.expected) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.expected);
        } else {
            EXPECT_EQ(got ? "<ok>" : got.error(), c.expected.error());
        }
    }
}

// A runtimes tree and a machine of the test's own: a tools folder with its
// server, no CUDA libraries, no Vulkan loader, an NVIDIA GPU unless a test
// says otherwise.
class RuntimeTree : public ::testing::Test {
protected:
    // A server in tools/llama gives the legacy row its program, and the lib folder exists but
    // holds no Vulkan loader until vulkan_loader(true) is called.
    void SetUp() override {
        ASSERT_TRUE(dir_.open("kelno-runtimes"));
        sources_.runtimes_dir = dir() / "runtimes";
        sources_.engine.bin_dir = tools();
        sources_.engine.libraries = LibrarySearch{dir() / "no-cache", {dir() / "lib"}};
        sources_.hardware.gpu_vendor = GpuVendor::nvidia;
        write_file(tools() / "llama/llama-server", "x");
        fs::create_directories(dir() / "lib");
    }

    fs::path dir() const { return dir_.dir(); }
    fs::path tools() const { return dir() / "tools"; }
    fs::path runtime(const std::string& rel) const { return sources_.runtimes_dir / rel; }

    // A runtime folder `rel` with `manifest_text` and the files `files`.
    fs::path install(const std::string& rel, const std::string& manifest_text,
                     const std::vector<std::string>& files = {}) {
        write_file(runtime(rel) / "manifest.json", manifest_text);
        for (const auto& f : files) write_file(runtime(rel) / f, "x");
        return runtime(rel);
    }

    // Removes cudart first so the count is exact, then writes the first `count` names of
    // kCudaLibraries; count must not exceed that array's size. Three make CUDA count as present on
    // this machine, and two do not.
    void cuda_libraries(int count) {
        fs::remove_all(tools() / "cudart");
        for (int i = 0; i < count; ++i) write_file(tools() / "cudart" / kCudaLibraries[i], "x");
    }
    // The loader goes into the lib folder that LibrarySearch searches.
    void vulkan_loader(bool present) {
        if (present)
            write_file(dir() / "lib" / kVulkanLoader, "elf");
        else
            fs::remove(dir() / "lib" / kVulkanLoader);
    }

    // Lists with `active` as the chosen id, or with no choice at all.
    std::vector<RuntimeEntry> list(const std::optional<std::string>& active = std::nullopt) const {
        return list_runtimes(active, sources_);
    }

    // The row of the folder `path`; none when the list has none.
    static std::optional<RuntimeEntry> row_at(const std::vector<RuntimeEntry>& rows, const fs::path& path) {
        for (const auto& r : rows) {
            if (r.path == path) return r;
        }
        return std::nullopt;
    }

    RuntimeSources sources_;

private:
    test::TempAppdata dir_;
};

std::vector<std::string> ids_of(const std::vector<RuntimeEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

// One runtimes tree holds every case at once, so the cases also show that a bad folder does not
// hide its neighbours' rows. The outside folder with its own server is the target of b13's link.
TEST_F(RuntimeTree, EachRuntimeFolderGetsItsRow) {
    const std::string server = R"(,"executable":"llama-server")";
    fs::create_directories(dir() / "outside");
    write_file(dir() / "outside/llama-server", "x");
    struct Case {
        const char* what;
        std::string folder;
        std::string text;
        std::vector<std::string> files;
        const char* status;  // null: the folder gives no row
        std::vector<std::string> notes;
        // Whether the row names llama-server inside the folder as its executable; false when the
        // manifest names none or is refused.
        bool has_executable = true;
        bool invalid = false;  // the manifest is refused: the invalid row
    };
    // b3 reports its missing server twice, once as the resolved path and once as a required file.
    // b5 is corrupted while also incompatible and lists every note: file first, then CUDA, Vulkan
    // and vendor. An empty vendor list matches no machine. b8 and b9 are refused as text, and b10
    // to b13 are refused because the executable would leave the folder, even through a link.
    const Case cases[] = {
        {"complete",
         "llama.cpp/cpu/b1",
         manifest("llama.cpp-cpu-b1", server + R"(,"required_files":["libggml.so"])"),
         {"llama-server", "libggml.so"},
         "active",
         {}},
        {"without a server program",
         "llama.cpp/cpu/b2",
         manifest("llama.cpp-cpu-b2"),
         {},
         "installed",
         {},
         false},
        {"server missing and also required",
         "llama.cpp/cpu/b3",
         manifest("llama.cpp-cpu-b3", server + R"(,"required_files":["llama-server","libggml.so"])"),
         {"libggml.so"},
         "corrupted",
         {"не найден обязательный файл: " + (runtime("llama.cpp/cpu/b3") / "llama-server").string(),
          "не найден обязательный файл: llama-server"}},
        {"a folder counts as a required file",
         "llama.cpp/cpu/b4",
         manifest("llama.cpp-cpu-b4", server + R"(,"required_files":["lib"])"),
         {"llama-server", "lib/x"},
         "installed",
         {}},
        {"corrupted and needing everything",
         "llama.cpp/cuda/b5",
         manifest("llama.cpp-cuda-b5", server + R"(,"requires_cuda":true,"requires_vulkan":true,)"
                                                R"("requires_vendor":"amd")"),
         {},
         "corrupted",
         {"не найден обязательный файл: " + (runtime("llama.cpp/cuda/b5") / "llama-server").string(),
          "требуются библиотеки CUDA", "не найден Vulkan loader (libvulkan.so.1)",
          "видеокарта другого производителя"}},
        {"an empty vendor list",
         "llama.cpp/rocm/b6",
         manifest("llama.cpp-rocm-b6", server + R"(,"requires_vendor":"")"),
         {"llama-server"},
         "incompatible",
         {"видеокарта другого производителя"}},
        {"no name",
         "llama.cpp/cpu/b7",
         R"({"id":"x","engine":"e","backend":"b","version":"v"})",
         {},
         "corrupted",
         {"missing field `name` at line 1 column 51"},
         false,
         true},
        {"a byte-order mark",
         "llama.cpp/cpu/b8",
         "\xEF\xBB\xBF" + manifest("llama.cpp-cpu-b8"),
         {},
         "corrupted",
         {"expected value at line 1 column 1"},
         false,
         true},
        {"not UTF-8",
         "llama.cpp/cpu/b9",
         manifest("llama.cpp-cpu-\xff"),
         {},
         "corrupted",
         {"файл не в кодировке UTF-8"},
         false,
         true},
        {"an absolute executable",
         "llama.cpp/cpu/b10",
         manifest("llama.cpp-cpu-b10", R"(,"executable":"/bin/sh")"),
         {},
         "corrupted",
         {"исполняемый файл runtime вне его папки: /bin/sh"},
         false,
         true},
        {"an executable above the folder",
         "llama.cpp/cpu/b11",
         manifest("llama.cpp-cpu-b11", R"(,"executable":"bin/../../b1/llama-server")"),
         {},
         "corrupted",
         {"исполняемый файл runtime вне его папки: bin/../../b1/llama-server"},
         false,
         true},
        {"an executable naming the folder",
         "llama.cpp/cpu/b12",
         manifest("llama.cpp-cpu-b12", R"(,"executable":"./")"),
         {},
         "corrupted",
         {"исполняемый файл runtime вне его папки: ./"},
         false,
         true},
        {"an executable through a link out of the folder",
         "llama.cpp/cpu/b13",
         manifest("llama.cpp-cpu-b13", R"(,"executable":"bin/llama-server")"),
         {},
         "corrupted",
         {"исполняемый файл runtime вне его папки: bin/llama-server"},
         false,
         true},
        {"no manifest", "llama.cpp/cpu/b14", "", {"llama-server"}, nullptr, {}},
        {"a folder named manifest.json", "llama.cpp/cpu/b15", "", {"manifest.json/x"}, nullptr, {}},
        {"two levels down", "llama.cpp/b16", manifest("llama.cpp-b16"), {}, nullptr, {}},
        {"an install's staging folder", ".staging-b17", manifest("llama.cpp-b17"), {}, nullptr, {}},
        {"four levels down", "llama.cpp/cpu/b18/inner", manifest("llama.cpp-b18"), {}, nullptr, {}},
    };
    // Empty text means no manifest at all: only the files are written, so the folder exists
    // without one.
    for (const auto& c : cases) {
        if (c.text.empty()) {
            for (const auto& f : c.files) write_file(runtime(c.folder) / f, "x");
        } else {
            install(c.folder, c.text, c.files);
        }
    }
    fs::create_directories(runtime("llama.cpp/cpu/b13"));
    // b13's bin becomes a link to the outside folder, whose llama-server is a real file, so only
    // the link check can refuse it.
    fs::create_directory_symlink(dir() / "outside", runtime("llama.cpp/cpu/b13/bin"));
    // Stray files at levels two and three must neither give rows nor stop the scan.
    write_file(runtime("llama.cpp/file-at-level-two"), "x");
    write_file(runtime("llama.cpp/cpu/file-at-level-three"), "x");

    // llama.cpp-cpu-b1 is chosen, which is why the complete case expects active rather than
    // installed.
    const auto rows = list("llama.cpp-cpu-b1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto row = row_at(rows, runtime(c.folder));
        if (c.status == nullptr) {
            EXPECT_FALSE(row.has_value());
            continue;
        }
        ASSERT_TRUE(row.has_value());
        const std::string status = c.status;
        // Only installed and active count as compatible; incompatible rows are still installed,
        // and only corrupted ones are not.
        const bool ok = status == "installed" || status == "active";
        EXPECT_EQ(runtime_status_name(row->status), status);
        EXPECT_EQ(row->notes, c.notes);
        EXPECT_EQ(row->installed, status != "corrupted");
        EXPECT_EQ(row->compatible, ok);
        EXPECT_EQ(row->active, status == "active");
        EXPECT_TRUE(row->managed);
        // A row can be launched only when it is compatible and names an executable, so b2 is
        // installed yet not launchable.
        EXPECT_EQ(launchable(*row), ok && c.has_executable);
        if (c.has_executable) {
            EXPECT_EQ(row->executable, runtime(c.folder) / "llama-server");
        } else {
            EXPECT_EQ(row->executable, std::nullopt);
        }
        if (!c.invalid) {
            EXPECT_EQ(row->name, "Name " + row->id);
        } else {
            // A refused manifest gives an invalid row whose id is the folder path after lossy
            // UTF-8 conversion, whose name is the folder's last component, and whose engine,
            // backend and version are all unknown.
            EXPECT_EQ(row->id, "invalid-" + utf8::lossy(runtime(c.folder).string()));
            EXPECT_EQ(row->name, runtime(c.folder).filename().string());
            EXPECT_EQ(row->engine + row->backend + row->version, "unknownunknownunknown");
        }
    }
    // No row but the cases' and the legacy one, in id order.
    for (const auto& r : rows) {
        // Besides the legacy row at the tools folder, only folders whose case expects a row may
        // appear.
        EXPECT_TRUE(
            r.path == tools() ||
            std::ranges::any_of(
                cases, [&](const Case& c) { return c.status != nullptr && runtime(c.folder) == r.path; }))
            << r.path;
    }
    // is_sorted checks the list's order on the ids alone, so equal ids may sit next to each other.
    EXPECT_TRUE(std::ranges::is_sorted(ids_of(rows)));
}

// Each id names the condition its manifest sets. The vendor list " AMD , intel " still matches amd
// and intel machines, so spaces and case are ignored there.
TEST_F(RuntimeTree, TheMachineDecidesCompatibility) {
    install("llama.cpp/cuda/b1", manifest("cuda", R"(,"requires_cuda":true)"));
    install("llama.cpp/vulkan/b1", manifest("vulkan", R"(,"requires_vulkan":true)"));
    install("llama.cpp/rocm/b1", manifest("amd-intel", R"(,"requires_vendor":" AMD , intel ")"));
    install("llama.cpp/cpu/b1", manifest("nvidia", R"(,"requires_vendor":"nvidia")"));
    struct Case {
        GpuVendor vendor;
        int cuda_libs;  // in the tools folder's cudart, none in the runtime's folder
        bool vulkan;
        // The status of cuda, vulkan, amd-intel, nvidia and the legacy row.
        std::vector<std::string> statuses;
    };
    // The cuda runtime depends on the libraries only, and is installed even on an amd machine that
    // has all three. The legacy row needs the libraries only on an nvidia machine. An unknown
    // vendor fails every vendor condition, and with no loader and no libraries it leaves only the
    // legacy row usable.
    const Case cases[] = {
        {GpuVendor::nvidia,
         3,
         false,
         {"installed", "incompatible", "incompatible", "installed", "installed"}},
        {GpuVendor::nvidia,
         2,
         true,
         {"incompatible", "installed", "incompatible", "installed", "incompatible"}},
        {GpuVendor::intel, 0, true, {"incompatible", "installed", "installed", "incompatible", "installed"}},
        {GpuVendor::amd, 3, false, {"installed", "incompatible", "installed", "incompatible", "installed"}},
        {GpuVendor::unknown,
         0,
         false,
         {"incompatible", "incompatible", "incompatible", "incompatible", "installed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(profile::vendor_name(c.vendor)) + " libs " + std::to_string(c.cuda_libs) +
                     (c.vulkan ? " vulkan" : ""));
        // The fixture is reused across cases, so vendor, libraries and loader are all reset each
        // time.
        sources_.hardware.gpu_vendor = c.vendor;
        cuda_libraries(c.cuda_libs);
        vulkan_loader(c.vulkan);
        const auto rows = list();
        std::vector<std::string> got;
        // Looking the ids up in a fixed order keeps the statuses independent of the list's own
        // order.
        for (const char* id : {"cuda", "vulkan", "amd-intel", "nvidia", "llama-cpp-legacy-b11583"}) {
            for (const auto& r : rows) {
                if (r.id == id) got.emplace_back(runtime_status_name(r.status));
            }
        }
        EXPECT_EQ(got, c.statuses);
    }
}

// The legacy row is never managed and always sits at the tools folder. Its notes gain the CUDA
// note whenever fewer than three libraries are present, with or without a server.
TEST_F(RuntimeTree, TheLegacyRowOfTheToolsFolder) {
    const std::vector<std::string> legacy_notes{"legacy runtime без manifest.json",
                                                "переключение версии будет доступно после миграции пакета"};
    struct Case {
        const char* what;
        bool server;
        int cuda_libs;
        std::optional<std::string> active;
        const char* status;
        bool active_flag;
        bool compatible;
        bool cuda_note;
    };
    // Choosing the legacy id sets its active flag even when the row is incompatible or missing;
    // its status shows active only when the server is present and the libraries are complete.
    const Case cases[] = {
        {"present, CUDA libraries in place", true, 3, std::nullopt, "installed", false, true, false},
        {"present and chosen", true, 3, "llama-cpp-legacy-b11583", "active", true, true, false},
        {"present, CUDA libraries missing", true, 2, std::nullopt, "incompatible", false, false, true},
        {"chosen while incompatible", true, 0, "llama-cpp-legacy-b11583", "incompatible", true, false, true},
        {"chosen while missing", false, 3, "llama-cpp-legacy-b11583", "missing", true, false, false},
        {"missing and CUDA libraries missing", false, 0, std::nullopt, "missing", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The server is removed and rewritten for each case, so an earlier case cannot leave it
        // behind.
        fs::remove_all(tools() / "llama");
        if (c.server) write_file(tools() / "llama/llama-server", "x");
        cuda_libraries(c.cuda_libs);
        // No runtimes folder: the legacy row alone.
        const auto rows = list(c.active);
        ASSERT_EQ(ids_of(rows), std::vector<std::string>{"llama-cpp-legacy-b11583"});
        const RuntimeEntry& r = rows[0];
        EXPECT_EQ(runtime_status_name(r.status), c.status);
        EXPECT_EQ(r.active, c.active_flag);
        EXPECT_EQ(r.compatible, c.compatible);
        EXPECT_EQ(r.installed, c.server);
        EXPECT_FALSE(r.managed);
        EXPECT_EQ(r.path, tools());
        EXPECT_EQ(r.executable, c.server ? std::optional(tools() / "llama/llama-server") : std::nullopt);
        std::vector<std::string> notes = legacy_notes;
        if (c.cuda_note) notes.emplace_back("для CUDA требуется установить библиотеки NVIDIA");
        EXPECT_EQ(r.notes, notes);
        EXPECT_EQ(r.name + "|" + r.engine + "|" + r.backend + "|" + r.version,
                  "llama.cpp (legacy)|llama.cpp|auto|b11583");
    }
}

// Ids compare as plain strings: invalid-... sorts first because i precedes l, the legacy id comes
// before llama.cpp-... because '-' (0x2D) precedes '.' (0x2E), and b11583 comes before the longer
// b11583-x.
TEST_F(RuntimeTree, SortedByIdWithTwinsSideBySide) {
    cuda_libraries(3);
    install("llama.cpp/vulkan/b11583", manifest("llama.cpp-vulkan-b11583"));
    install("llama.cpp/cpu/b11583", manifest("llama.cpp-cpu-b11583"));
    // A lone brace is refused and yields an invalid row that carries the parser's message.
    install("llama.cpp/cpu/broken", "{");
    // A second folder with the same id as llama.cpp/cpu/b11583; both rows stay in the list.
    install("twin/cpu/one", manifest("llama.cpp-cpu-b11583"));
    install("llama.cpp/cpu/b11583-x", manifest("llama.cpp-cpu-b11583-x"));
    const auto rows = list("llama.cpp-cpu-b11583");
    EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"invalid-" + runtime("llama.cpp/cpu/broken").string(),
                                                      "llama-cpp-legacy-b11583", "llama.cpp-cpu-b11583",
                                                      "llama.cpp-cpu-b11583", "llama.cpp-cpu-b11583-x",
                                                      "llama.cpp-vulkan-b11583"}));
    // Both rows of the shared id are the chosen one.
    EXPECT_TRUE(rows[2].active && rows[3].active);
    // Different folders confirm that the twins are two rows, not one row listed twice.
    EXPECT_NE(rows[2].path, rows[3].path);
    EXPECT_EQ(rows[0].notes, std::vector<std::string>{"EOF while parsing an object at line 1 column 1"});

    // A chosen runtime that is damaged stays corrupted; no row is active.
    fs::remove(runtime("twin/cpu/one/manifest.json"));
    // Rewriting the manifest with a required file that never exists makes the chosen folder
    // corrupted; unlike the legacy row, a corrupted choice gets no active flag.
    install("llama.cpp/cpu/b11583", manifest("llama.cpp-cpu-b11583", R"(,"required_files":["gone"])"));
    for (const auto& r : list("llama.cpp-cpu-b11583")) EXPECT_FALSE(r.active) << r.id;
}

// runtime_list through the command list of the application, on a fake
// machine with an AMD card.
class RuntimeListCommand : public testing::FakeMachine {
protected:
    // Runs runtime_list through the application's implemented command entries.
    CommandResult run_list() {
        return test::run_command(commands::implemented_entries(), app_, "runtime_list");
    }
};

// Before sign_in the command is refused. Afterwards the tools folder named by KELNO_BIN_DIR holds
// no server, so the legacy row reports missing with a null executable.
TEST_F(RuntimeListCommand, AnswersTheRowsForTheAccountsChoice) {
    EXPECT_EQ(test::error_text("runtime_list", run_list()), "требуется вход в Kelno");
    sign_in();
    add_card("card0", "0x1002", "0x73bf", 16ull << 30);
    const fs::path bin = dir_ / "tools";
    test::ScopedEnv env("KELNO_BIN_DIR", bin.string());
    const fs::path rt = dir_ / "Kelno/data/runtimes/llama.cpp/vulkan/b12600";
    // runtimes_dir() must resolve under the fake machine's data folder, where the manifest below
    // is written.
    EXPECT_EQ(runtimes_dir(), dir_ / "Kelno/data/runtimes");
    write_file(rt / "manifest.json",
               R"({"id":"llama.cpp-vulkan-b12600","name":"llama.cpp Vulkan b12600","engine":"llama.cpp",)"
               R"("backend":"vulkan","version":"b12600","executable":"llama-server",)"
               R"("required_files":["llama-server"],"requires_cuda":false,"requires_vendor":"amd,intel",)"
               R"("requires_vulkan":false})");
    write_file(rt / "llama-server", "x");
    auto account = app_.account();
    ASSERT_TRUE(account);
    // The choice is stored in the account's settings; returning an empty Status lets
    // update_settings save it.
    ASSERT_TRUE(settings::update_settings(**account, [](settings::AppSettings& s) {
        s.active_runtime = "llama.cpp-vulkan-b12600";
        return Status{};
    }));

    // Rows serialise with their keys in a fixed order, with the legacy row first by id. The
    // managed row is active because the stored choice names it and the card satisfies amd,intel.
    const std::string legacy =
        R"j({"id":"llama-cpp-legacy-b11583","name":"llama.cpp (legacy)","engine":"llama.cpp","backend":"auto",)j"
        R"("version":"b11583","path":")" +
        bin.string() +
        R"(","executable":null,"installed":false,"active":false,"compatible":false,"status":"missing",)"
        R"("notes":["legacy runtime без manifest.json","переключение версии будет доступно после миграции пакета"],)"
        R"("managed":false})";
    const std::string managed =
        R"({"id":"llama.cpp-vulkan-b12600","name":"llama.cpp Vulkan b12600","engine":"llama.cpp",)"
        R"("backend":"vulkan","version":"b12600","path":")" +
        rt.string() + R"(","executable":")" + (rt / "llama-server").string() +
        R"(","installed":true,"active":true,"compatible":true,"status":"active","notes":[],"managed":true})";
    EXPECT_EQ(test::answer_text("runtime_list", run_list()), "[" + legacy + "," + managed + "]");
    // The machine was measured for the list and kept as the account's profile.
    EXPECT_TRUE(fs::exists(profile_json()));

    // Without the AMD card the vendor condition holds.
    fs::remove_all(sys() / "class/drm/card0");
    // This call reflects the removed card although a profile was saved earlier, so the machine is
    // measured again for each list.
    const auto rows = test::parsed_answer<nlohmann::json>("runtime_list", run_list());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["status"], "incompatible");
    EXPECT_EQ(rows[1]["notes"], nlohmann::json::array({"видеокарта другого производителя"}));
}

}  // namespace
}  // namespace kelno::engine
