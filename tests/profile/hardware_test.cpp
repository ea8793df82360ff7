/*
 * Tests detect_hardware, classify_tier and parse_nvidia_smi against a FakeMachine. Its sys and
 * proc trees, pci.ids and nvidia-smi are files under a temporary folder. Each table case first
 * resets the drm folder and the nvidia-smi log, and points nvidia-smi at a path that its setup may
 * replace with fake_smi. The checks cover choosing among DRM cards, nvidia-smi output and its time
 * limit, card names from a PCI id list, and RAM, core count and CPU brand from proc.
 */
#include "profile/hardware.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "platform/helpers.hpp"
#include "profile_env.hpp"

namespace kelno::testing {
namespace {

using namespace std::chrono_literals;

class Detection : public FakeMachine {};

// Bytes in a GiB, so 16 * GiB on a card is expected as 16384 MiB of video memory.
constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;

TEST_F(Detection, GraphicsFromDrmCardsAndNvidiaSmi) {
    struct Case {
        const char* name;
        std::function<void(Detection&)> setup;
        std::string gpu;
        GpuVendor vendor;
        std::uint64_t vram, usable;
        bool discrete, hybrid;
        DetectionSource source;
        Tier tier;
        int smi_runs;
    };
    // Returns a setup step that installs a fake nvidia-smi printing out and exiting with code.
    // Escapes such as \\r\\n reach printf as \r\n.
    const auto smi = [](std::string out, int code = 0) {
        return [=](Detection& t) { t.fake_smi("printf '" + out + "'\nexit " + std::to_string(code)); };
    };
    // Wherever memory is found, the usable figure is 512 MiB below the total; for example, 12288
    // gives 11776 and 6144 gives 5632. Zero memory, no number or a failing exit leaves detection
    // unavailable at T1, even though nvidia-smi ran once.
    const Case cases[] = {
        {"nothing at all", [](Detection&) {}, "не определена", GpuVendor::unknown, 0, 0, false, false,
         DetectionSource::unavailable, Tier::T1, 0},
        {"nvidia-smi alone, CRLF line", smi("RTX, 12288\\r\\n"), "RTX", GpuVendor::nvidia, 12288, 11776, true,
         false, DetectionSource::nvidia_smi, Tier::T4, 1},
        {"nvidia-smi with a blank name", smi(" , 8192\\n"), "", GpuVendor::nvidia, 8192, 7680, true, false,
         DetectionSource::nvidia_smi, Tier::T2, 1},
        {"nvidia-smi reports 0 MiB", smi("RTX, 0\\n"), "не определена", GpuVendor::unknown, 0, 0, false,
         false, DetectionSource::unavailable, Tier::T1, 1},
        {"nvidia-smi reports no number", smi("RTX, [N/A]\\n"), "не определена", GpuVendor::unknown, 0, 0,
         false, false, DetectionSource::unavailable, Tier::T1, 1},
        {"nvidia-smi fails", smi("RTX, 12288\\n", 9), "не определена", GpuVendor::unknown, 0, 0, false, false,
         DetectionSource::unavailable, Tier::T1, 1},
        {"integrated Intel beside an NVIDIA card",
         [&](Detection& t) {
             // An integrated Intel card beside an NVIDIA one marks the machine hybrid, while the
             // name and memory come from nvidia-smi.
             t.add_card("card0", "0x8086", "0x9a49");
             t.add_card("card1", "0x10de", "0x2520");
             smi("NVIDIA GeForce RTX 3060 Laptop GPU, 6144\\n")(t);
         },
         "NVIDIA GeForce RTX 3060 Laptop GPU", GpuVendor::nvidia, 6144, 5632, true, true,
         DetectionSource::nvidia_smi, Tier::T2, 1},
        {"only an integrated card", [](Detection& t) { t.add_card("card0", "0x8086", "0x9a49"); },
         "Intel [8086:9a49]", GpuVendor::intel, 0, 0, false, false, DetectionSource::sysfs, Tier::T1, 0},
        // card10 comes after card2: on equal memory the earlier card stays.
        {"largest memory wins, ties keep the earlier card",
         [](Detection& t) {
             // Both 16 GiB cards tie, so card2 stays the choice over card10. The 512 MiB card
             // loses on memory, and the Intel card makes the machine hybrid.
             t.add_card("card10", "0x1002", "0x744c", 16 * GiB);
             t.add_card("card1", "0x8086", "0x4680");
             t.add_card("card2", "0x1002", "0x73bf", 16 * GiB);
             t.add_card("card3", "0x1002", "0x1638", 512ull << 20);
         },
         "AMD [1002:73bf]", GpuVendor::amd, 16384, 15872, true, true, DetectionSource::sysfs, Tier::T4, 0},
        {"software outputs and connectors are not adapters",
         [](Detection& t) {
             t.add_card("card0", std::nullopt);
             // A connector entry and a render node carry real ids and memory, yet neither counts
             // as an adapter.
             t.add_card("card0-HDMI-A-1", "0x1002", "0x73bf", 16 * GiB);
             t.add_card("renderD128", "0x1002", "0x73bf", 16 * GiB);
         },
         "не определена", GpuVendor::unknown, 0, 0, false, false, DetectionSource::unavailable, Tier::T1, 0},
        {"an NVIDIA card nvidia-smi does not answer for is skipped, and not asked twice",
         [](Detection& t) {
             t.add_card("card0", "0x10de", "0x2520");
             t.add_card("card1", "0x10de", "0x2204");
             // With two NVIDIA cards and a failing nvidia-smi, it is still run only once.
             t.fake_smi("exit 1");
         },
         "не определена", GpuVendor::unknown, 0, 0, false, false, DetectionSource::unavailable, Tier::T1, 1},
        {"a second NVIDIA card does not ask again",
         [&](Detection& t) {
             t.add_card("card0", "0x10de", "0x2204");
             t.add_card("card1", "0x10de", "0x2204");
             smi("RTX 3090, 24576\\nRTX 3090, 24576\\n")(t);
         },
         "RTX 3090", GpuVendor::nvidia, 24576, 24064, true, false, DetectionSource::nvidia_smi, Tier::T5, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(sys() / "class" / "drm");
        fs::create_directories(sys() / "class" / "drm");
        fs::remove(smi_log());
        app_.states.profile.sources.nvidia_smi = dir_ / "no-nvidia-smi";
        c.setup(*this);

        Profile p;
        p.hardware = detect_hardware();
        classify_tier(p);
        const Hardware& hw = p.hardware;
        EXPECT_EQ(hw.gpu_name, c.gpu);
        EXPECT_EQ(hw.gpu_vendor, c.vendor);
        EXPECT_EQ(hw.vram_mb, c.vram);
        EXPECT_EQ(hw.vram_usable_mb, c.usable);
        EXPECT_EQ(hw.is_discrete, c.discrete);
        EXPECT_EQ(hw.hybrid, c.hybrid);
        EXPECT_EQ(hw.source, c.source);
        EXPECT_EQ(p.detected, c.tier);
        // An unsupported reason is set exactly when detection is unavailable.
        EXPECT_EQ(p.unsupported_reason.has_value(), c.source == DetectionSource::unavailable);
        EXPECT_EQ(smi_runs(), c.smi_runs);
    }
}

TEST_F(Detection, NvidiaSmiIsAskedForNameAndMemoryOnly) {
    fake_smi("printf 'RTX, 12288\\n'");
    (void)detect_hardware();
    // The fake logs its arguments, which must be exactly this one query line.
    EXPECT_EQ(read_file(smi_log()), "--query-gpu=name,memory.total --format=csv,noheader,nounits\n");
}

TEST_F(Detection, HangingNvidiaSmiIsKilledAtItsTimeLimit) {
    const std::string m = test::marker();
    // The fake sleeps with the marker as its argument under a 300 ms limit. Detection must give up
    // well within 5 seconds, report nothing found and leave no such process behind.
    fake_smi("sleep " + m, 300ms);
    const auto start = std::chrono::steady_clock::now();
    const Hardware hw = detect_hardware();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(hw.source, DetectionSource::unavailable);
    EXPECT_EQ(hw.gpu_name, "не определена");
    EXPECT_TRUE(test::gone_within(m));
}

TEST_F(Detection, CardNamesComeFromThePciIdList) {
    // The list holds vendor lines, tab-indented device lines, a double-tab subsystem line and a
    // class section. 73bf under 10de must not be used for vendor 1002. AMD's vendor appears in the
    // expected name as "AMD". An unknown device gives the vendor name plus [vendor:device], and an
    // unknown vendor gives the bracket alone.
    write_file(dir_ / "pci.ids",
               "# comment\n"
               "10de  NVIDIA Corporation\n"
               "\t73bf  Not this one\n"
               "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
               "\t73a5  Navi 21 [Radeon RX 6950 XT]\n"
               "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
               "\t\t1002 0e3a  Radeon RX 6900 XT\n"
               "1af4  Red Hat, Inc.\n"
               "\t1050  Virtio 1.0 GPU\n"
               "C 03  Display controller\n");
    const struct {
        std::string vendor, device, name;
    } cases[] = {
        {"0x1002", "0x73bf", "AMD Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]"},
        {"0x1af4", "0x1050", "Red Hat, Inc. Virtio 1.0 GPU"},
        {"0x1af4", "0x10ff", "Red Hat, Inc. [1af4:10ff]"},
        {"0x1234", "0x1111", "[1234:1111]"},
    };
    for (const auto& c : cases) {
        fs::remove_all(sys() / "class" / "drm");
        add_card("card0", c.vendor, c.device);
        const Hardware hw = detect_hardware();
        EXPECT_EQ(hw.gpu_name, c.name) << c.vendor << ":" << c.device;
        EXPECT_EQ(hw.source, DetectionSource::sysfs);
    }
}

TEST_F(Detection, MemoryProcessorsAndBrandFromProc) {
    // 16314480 kB divided by 1024 is 15932.1, expected as 15932 MB. Three "processor" lines give
    // three cores; "processor_id" inside the flags line is not counted. The brand's surrounding
    // spaces are trimmed.
    set_ram_kb(16314480);
    write_file(proc() / "cpuinfo",
               "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:   Intel(R) Core(TM) i7-8700 CPU @ "
               "3.20GHz  \n"
               "flags\t\t: fpu processor_id\n\n"
               "processor\t: 1\nmodel name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\n\n"
               "processor\t: 2\nmodel name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\n");
    Hardware hw = detect_hardware();
    EXPECT_EQ(hw.ram_mb, 15932u);
    EXPECT_EQ(hw.logical_cores, 3);
    EXPECT_EQ(hw.cpu_brand, "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");

    // Unreadable RAM is 0; a cpuinfo without a brand (ARM) gives an empty one.
    fs::remove(proc() / "meminfo");
    write_file(proc() / "cpuinfo",
               "processor\t: 0\nBogoMIPS\t: 50.00\n\nprocessor\t: 1\nBogoMIPS\t: 50.00\n");
    hw = detect_hardware();
    EXPECT_EQ(hw.ram_mb, 0u);
    EXPECT_EQ(hw.logical_cores, 2);
    EXPECT_EQ(hw.cpu_brand, "");
}

TEST(NvidiaSmiOutput, FirstLineNameCommaMebibytes) {
    // Only the first line counts, and the name is trimmed. Memory must be a decimal with an
    // optional plus sign, from 1 up to the uint64 maximum. Zero, negative, spaced, hex and
    // overflowing values are rejected, as are a missing or extra comma, a leading empty line and
    // empty output.
    const struct {
        std::string out;
        std::optional<std::pair<std::string, std::uint64_t>> gpu;
    } cases[] = {
        {"NVIDIA GeForce RTX 4070, 12282\n", {{"NVIDIA GeForce RTX 4070", 12282}}},
        {"RTX, 12288\r\n", {{"RTX", 12288}}},
        {"  A B ,  +4096  \n", {{"A B", 4096}}},
        {"A, B, 4096", std::nullopt},
        {" , 8192", {{"", 8192}}},
        {"First, 100\nSecond, 200\n", {{"First", 100}}},
        {"X, 18446744073709551615", {{"X", 18446744073709551615ull}}},
        {"X, 18446744073709551616", std::nullopt},
        {"X, 0", std::nullopt},
        {"X, -5", std::nullopt},
        {"X, 12 288", std::nullopt},
        {"X, 0x10", std::nullopt},
        {"X, +", std::nullopt},
        {"X 12288", std::nullopt},
        {"\nRTX, 12288\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_nvidia_smi(c.out);
        ASSERT_EQ(got.has_value(), c.gpu.has_value()) << c.out;
        if (got) {
            EXPECT_EQ(got->name, c.gpu->first) << c.out;
            EXPECT_EQ(got->vram_mb, c.gpu->second) << c.out;
        }
    }
}

}  // namespace
}  // namespace kelno::testing
