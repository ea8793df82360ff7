// The downloadable builds offered for each kind of GPU, that an offer
// describes a runtime the list accepts once unpacked, and choosing the
// active runtime through runtime_set_active and runtime_offers.

#include "engine/runtime_offers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/command_entries.hpp"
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

// Builds a Hardware with only the vendor and the GPU name set; every other field keeps its
// default, so the offers below can depend on these two alone.
profile::Hardware gpu(GpuVendor vendor, std::string name) {
    profile::Hardware hw;
    hw.gpu_vendor = vendor;
    hw.gpu_name = std::move(name);
    return hw;
}

// Each case fixes the offered ids in order and which one is recommended. The vendor decides, not
// the name: an unknown vendor with a Radeon name gets only the two CPU builds, and an nvidia
// vendor whose name holds 7900 gets no ROCm build. Only amd names with a family marker add a ROCm
// build, placed after the four common ones.
TEST(RuntimeOffers, FollowTheGpu) {
    const std::vector<std::string> common{"llama.cpp-cpu-b11583", "llama.cpp-vulkan-b11583",
                                          "llama.cpp-cpu-b12600", "llama.cpp-vulkan-b12600"};
    // Appends one ROCm id to the four common ones; the ROCm offer is expected last, which is also
    // why size_mb is read from offers.back().
    auto with = [&](const std::string& rocm) {
        std::vector<std::string> ids = common;
        ids.push_back(rocm);
        return ids;
    };
    struct Case {
        GpuVendor vendor;
        const char* name;
        std::vector<std::string> ids;
        const char* recommended;  // "" for none
        std::uint64_t rocm_size_mb = 0;
    };
    // In the last case the name holds 6800, the W6800 case's marker, yet the gfx110x build is
    // expected: the gfx110x family is tried first and finds its marker inside the longer number
    // 17600.
    const Case cases[] = {
        {GpuVendor::unknown, "Radeon RX 7900 XTX", {"llama.cpp-cpu-b11583", "llama.cpp-cpu-b12600"}, ""},
        {GpuVendor::nvidia, "NVIDIA GeForce RTX 4070 (7900)", common, ""},
        {GpuVendor::intel, "Intel Arc A770", common, "llama.cpp-vulkan-b11583"},
        {GpuVendor::amd, "AMD Navi 31 [Radeon RX 7900 XT/7900 XTX]", with("llama.cpp-rocm-gfx110x-b1384"),
         "llama.cpp-vulkan-b11583", 514},
        {GpuVendor::amd, "AMD Radeon Vega 8", common, "llama.cpp-vulkan-b11583"},
        // Lowered first; "6800" is tried before "w6800".
        {GpuVendor::amd, "AMD Radeon PRO W6800", with("llama.cpp-rocm-gfx103x-b1384"),
         "llama.cpp-vulkan-b11583", 522},
        {GpuVendor::amd, "AMD Radeon AI PRO R9700", with("llama.cpp-rocm-gfx120x-b1384"),
         "llama.cpp-vulkan-b11583", 662},
        // Every marker of a family before the next family; a marker may sit
        // inside a longer number.
        {GpuVendor::amd, "AMD Navi 21 [Radeon RX 6800] / 17600", with("llama.cpp-rocm-gfx110x-b1384"),
         "llama.cpp-vulkan-b11583", 514},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto offers = runtime_offers(gpu(c.vendor, c.name));
        std::vector<std::string> ids;
        std::string recommended;
        for (const auto& o : offers) {
            ids.push_back(o.id);
            // Ids are joined rather than overwritten, so two recommended offers would give a
            // longer string and fail the comparison; the check thus proves at most one
            // recommendation per machine.
            if (o.recommended) recommended += o.id;
        }
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(recommended, c.recommended);
        if (c.rocm_size_mb != 0) {
            EXPECT_EQ(offers.back().size_mb, c.rocm_size_mb);
        }
    }

    // The same card without the AMD prefix still gets the gfx110x build; five offers are the four
    // common ones plus that one, and span::last(1) serialises only the final offer.
    const auto amd = runtime_offers(gpu(GpuVendor::amd, "Radeon RX 7900 XTX"));
    ASSERT_EQ(amd.size(), 5u);
    // The offer JSON uses camelCase keys such as sizeMb and requiredFiles, unlike the snake_case
    // keys of a runtime manifest, and marks the ROCm build experimental and not recommended.
    EXPECT_EQ(
        runtime_offers_json(std::span(amd).last(1)),
        R"j([{"id":"llama.cpp-rocm-gfx110x-b1384","name":"llama.cpp ROCm gfx110X (b1384)","engine":"llama.cpp",)j"
        R"("backend":"rocm","version":"b1384-gfx110x",)"
        R"("url":"https://github.com/lemonade-sdk/llamacpp-rocm/releases/download/b1384/)"
        R"(llama-b1384-ubuntu-rocm-gfx110X-x64.tar.gz","sha256":"","sizeMb":514,"executable":"llama-server",)"
        R"("requiredFiles":["llama-server","libggml-hip.so","libamdhip64.so","libamd_comgr.so","librocm_kpack.so"],)"
        R"("requiresCuda":false,"requiresVulkan":false,"requiresVendor":"amd",)"
        R"("notes":["Экспериментально: community-сборка Lemonade с ROCm внутри.",)"
        R"("Драйвер amdgpu из ядра Linux и доступ к /dev/kfd (группы render и video), ~1 ГБ на диске.",)"
        R"("Если не запустится — переключитесь обратно на Vulkan."],"recommended":false,"experimental":true}])");
}

// Unpacked as its archive lays it out, with the manifest the install writes
// from it, every offer is a runtime the list accepts and the launch can run:
// installed, compatible, its server program among its files.
TEST(RuntimeOffers, DescribeRuntimesTheListAccepts) {
    test::TempAppdata dir;
    ASSERT_TRUE(dir.open("kelno-offers"));
    RuntimeSources sources;
    sources.runtimes_dir = dir.dir() / "runtimes";
    sources.engine.bin_dir = dir.dir() / "tools";
    // Libraries are looked up in a cache path that is never created and in the test's lib folder;
    // the Vulkan loader written there next makes the Vulkan builds compatible.
    sources.engine.libraries = LibrarySearch{dir.dir() / "no-cache", {dir.dir() / "lib"}};
    // An AMD card with a gfx110x name, so the ROCm offer is among those checked and its vendor
    // condition holds.
    sources.hardware = gpu(GpuVendor::amd, "Radeon RX 7900 XTX");
    write_file(dir.dir() / "lib" / kVulkanLoader, "elf");

    const auto offers = runtime_offers(sources.hardware);
    for (const auto& o : offers) {
        // Each offer goes to engine/backend/version under the runtimes folder, the three-level
        // layout the list scans, and every required file gets placeholder content.
        const fs::path folder = sources.runtimes_dir / o.engine / o.backend / o.version;
        for (const auto& f : o.required_files) write_file(folder / f, "x");
        // The manifest is built field by field from the offer, in RuntimeManifest's member order,
        // as an install would write it.
        const RuntimeManifest m{
            o.id,         o.name,           o.engine,        o.backend,         o.version,
            o.executable, o.required_files, o.requires_cuda, o.requires_vendor, o.requires_vulkan};
        write_file(folder / kManifestFile, runtime_manifest_json(m));
    }
    // No active choice is passed, so a good row reports installed rather than active.
    const auto rows = list_runtimes(std::nullopt, sources);
    for (const auto& o : offers) {
        SCOPED_TRACE(o.id);
        EXPECT_TRUE(o.url.starts_with("https://"));
        EXPECT_TRUE(std::ranges::count(o.required_files, o.executable) == 1) << o.executable;
        const auto row = std::ranges::find(rows, o.id, &RuntimeEntry::id);
        ASSERT_NE(row, rows.end());
        // Installed with no notes on a machine without CUDA libraries also shows that no offer for
        // this AMD card needs them.
        EXPECT_EQ(runtime_status_name(row->status), "installed");
        EXPECT_TRUE(row->notes.empty());
        EXPECT_TRUE(launchable(*row));
        // The executable is resolved to a path inside the offer's own folder.
        EXPECT_EQ(row->executable, sources.runtimes_dir / o.engine / o.backend / o.version / o.executable);
    }
}

// runtime_set_active and runtime_offers through the application's command
// list, on a fake machine with an AMD card, no server in the tools folder and
// a runtimes folder of the test's own.
class RuntimeSelection : public testing::FakeMachine {
protected:
    // The tools folder named by KELNO_BIN_DIR holds no server, so the legacy row is missing; the
    // pci.ids lines let the fake machine name the card that add_card registers with the matching
    // vendor and device ids.
    void SetUp() override {
        FakeMachine::SetUp();
        bin_.emplace("KELNO_BIN_DIR", (dir_ / "tools").string());
        write_file(dir_ / "pci.ids",
                   "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
                   "\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M]\n");
        add_card("card0", "0x1002", "0x744c", 24ull << 30);
    }

    fs::path runtimes() const { return dir_ / "Kelno/data/runtimes"; }

    // A runtime folder `rel` whose manifest names `id`, with its server
    // program and its one library.
    fs::path install(const std::string& rel, const std::string& id) {
        // Every runtime gets backend cpu, version b1 and one required library; deleting that
        // library later turns its folder corrupted.
        const fs::path folder = runtimes() / rel;
        const RuntimeManifest m{id,    "Name " + id, "llama.cpp", "cpu", "b1", "llama-server", {"libggml.so"},
                                false, std::nullopt, false};
        write_file(folder / kManifestFile, runtime_manifest_json(m));
        write_file(folder / "llama-server", "x");
        write_file(folder / "libggml.so", "x");
        return folder;
    }

    // Runs one command by name through the application's implemented command entries, with a JSON
    // payload that defaults to an empty object.
    CommandResult run(std::string_view name, const std::string& payload = "{}") {
        return test::run_command(commands::implemented_entries(), app_, name, payload);
    }

    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function; a failed load
    // yields no choice.
    std::optional<std::string> stored_choice() {
        auto account = app_.account();
        EXPECT_TRUE(account);
        auto s = settings::load_settings(**account);
        EXPECT_TRUE(s) << s.error();
        return s ? s->active_runtime : std::nullopt;
    }

    std::optional<test::ScopedEnv> bin_;
};

TEST_F(RuntimeSelection, StoresOnlyAnInstalledCompatibleChoice) {
    EXPECT_EQ(test::error_or_answer(run("runtime_set_active", R"({"id":"llama.cpp-cpu-good"})")),
              "требуется вход в Kelno");
    sign_in();
    install("llama.cpp/cpu/good", "llama.cpp-cpu-good");
    const fs::path broken = install("llama.cpp/cpu/broken", "llama.cpp-cpu-broken");
    fs::remove(broken / "libggml.so");
    // Two folders sharing one id; the first of them in the list loses a file.
    install("twin/cpu/a", "llama.cpp-twin");
    install("twin/cpu/b", "llama.cpp-twin");
    auto account = app_.account();
    ASSERT_TRUE(account);
    // The list is read through the app to learn which twin folder comes first, since only that one
    // is damaged.
    auto listed = list_runtimes(app_, **account);
    ASSERT_TRUE(listed) << listed.error();
    const auto first_twin = std::ranges::find(*listed, "llama.cpp-twin", &RuntimeEntry::id);
    ASSERT_NE(first_twin, listed->end());
    fs::remove(first_twin->path / "libggml.so");

    struct Case {
        const char* id;
        const char* error;  // nullptr: chosen
    };
    // The twin case expects corrupted although the second twin folder is intact, so the command
    // judges the first listed row of an id. The legacy id is missing because the tools folder has
    // no server.
    const Case cases[] = {
        {"llama.cpp-cpu-good", nullptr},
        {"llama.cpp-cpu-good", nullptr},  // already the choice
        {"llama.cpp-cpu-nope", "runtime не найден: llama.cpp-cpu-nope"},
        {"llama.cpp-cpu-broken", "runtime недоступен: corrupted"},
        {"llama-cpp-legacy-b11583", "runtime недоступен: missing"},
        {"llama.cpp-twin", "runtime недоступен: corrupted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto r = run("runtime_set_active", nlohmann::json{{"id", c.id}}.dump());
        if (c.error != nullptr) {
            EXPECT_EQ(test::error_or_answer(r), c.error);
        } else {
            // On success the answer is the whole list; exactly one row, the good one, must be
            // active and report status active.
            const auto rows = test::parsed_answer<nlohmann::json>("runtime_set_active", r);
            std::vector<std::string> active;
            for (const auto& row : rows) {
                if (row["active"] == true)
                    active.push_back(row["id"].get<std::string>() + " " + row["status"].get<std::string>());
            }
            EXPECT_EQ(active, std::vector<std::string>{"llama.cpp-cpu-good active"});
        }
        // A refusal leaves the earlier choice in place.
        EXPECT_EQ(stored_choice(), "llama.cpp-cpu-good");
    }
}

TEST_F(RuntimeSelection, OffersNeedNoSignIn) {
    // Signed out first, because sign_in is not undone within the loop.
    for (bool signed_in : {false, true}) {
        SCOPED_TRACE(signed_in ? "signed in" : "signed out");
        if (signed_in) sign_in();
        // Five offers with the ROCm build last, since the card from SetUp is read as a gfx110x AMD
        // card whether or not anyone is signed in.
        const auto offers = test::parsed_answer<nlohmann::json>("runtime_offers", run("runtime_offers"));
        ASSERT_EQ(offers.size(), 5u);
        EXPECT_EQ(offers[4]["id"], "llama.cpp-rocm-gfx110x-b1384");
        // The measurement is kept only as a signed-in account's profile.
        EXPECT_EQ(fs::exists(profile_json()), signed_in);
    }
}

}  // namespace
}  // namespace kelno::engine
