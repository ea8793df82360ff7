/*
 * These tests check how a profile is kept per account. serialize_profile writes fixed-order pretty
 * JSON that parse_profile reads back, and parse_profile rejects malformed text. Through the
 * FakeMachine fixture, each current_profile call measures the machine again, keeps only the forced
 * tier from the saved file and rewrites the file, while force_tier changes that choice. Saves go
 * through replaceable file-system calls, so write, flush and rename failures can be injected. The
 * tests then check that profile.json stays a whole file, also under concurrent callers. After
 * sign-out, calls still measure, but nothing is stored.
 */
#include "profile/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "foundation/file_io.hpp"
#include "profile_env.hpp"

namespace kelno::testing {
namespace {

// Every field gets a non-default value: an escaped quote in the name, the largest 16-bit core
// count and a non-ASCII reason. A round trip therefore catches any field that is dropped or
// mangled.
Profile sample() {
    Profile p;
    p.detected = Tier::T2;
    p.forced = Tier::T4;
    p.hardware.gpu_name = "AMD \"Navi\"";
    p.hardware.gpu_vendor = GpuVendor::amd;
    p.hardware.vram_mb = 6144;
    p.hardware.vram_usable_mb = 5632;
    p.hardware.is_discrete = true;
    p.hardware.hybrid = true;
    p.hardware.ram_mb = 7000;
    p.hardware.logical_cores = 65535;
    p.hardware.cpu_brand = "CPU";
    p.hardware.source = DetectionSource::sysfs;
    p.unsupported_reason = "6 ГБ оперативной памяти — минимум 8 ГБ";
    return p;
}

// These are the exact bytes serialize_profile must produce: two-space indent, keys in this order,
// hardware nested, and no trailing newline.
constexpr std::string_view kSampleText = R"({
  "detected": "T2",
  "forced": "T4",
  "hardware": {
    "gpu_name": "AMD \"Navi\"",
    "gpu_vendor": "amd",
    "vram_mb": 6144,
    "vram_usable_mb": 5632,
    "is_discrete": true,
    "hybrid": true,
    "ram_mb": 7000,
    "logical_cores": 65535,
    "cpu_brand": "CPU",
    "source": "sysfs"
  },
  "unsupported_reason": "6 ГБ оперативной памяти — минимум 8 ГБ"
})";

TEST(ProfileFile, PrettyTextInKeyOrderThatReadsBack) {
    EXPECT_EQ(serialize_profile(sample()), kSampleText);
    EXPECT_EQ(parse_profile(kSampleText), sample());

    // A default profile writes its empty optionals as explicit nulls rather than omitting them,
    // and it still parses back equal.
    Profile bare;
    const std::string text = serialize_profile(bare);
    EXPECT_NE(text.find(R"("forced": null,)"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(R"("unsupported_reason": null
})")) << text;
    EXPECT_EQ(parse_profile(text), bare);
}

TEST(ProfileFile, ReadingRules) {
    // This is a complete hardware object. Rows below locate a value with find and splice a
    // replacement in, or cut one key out.
    const std::string hw = R"({"gpu_name": "G", "gpu_vendor": "intel", "vram_mb": 0, "vram_usable_mb": 0,
        "is_discrete": false, "hybrid": false, "ram_mb": 8192, "logical_cores": 4, "cpu_brand": "", "source": "sysfs"})";
    const auto with = [&](std::string members) { return "{" + members + "}"; };
    const struct {
        const char* name;
        std::string text;
        bool reads;
    } cases[] = {
        {"minimal", with(R"("detected": "T1", "hardware": )" + hw), true},
        {"nulls and unknown keys",
         with(R"("extra": [1, {}], "detected": "T1", "forced": null, "hardware": )" + hw +
              R"(, "unsupported_reason": null)"),
         true},
        {"trailing white space", with(R"("detected": "T1", "hardware": )" + hw) + " \n\t", true},
        {"no detected", with(R"("hardware": )" + hw), false},
        {"no hardware", with(R"("detected": "T1")"), false},
        {"lower-case forced", with(R"("detected": "T1", "forced": "t4", "hardware": )" + hw), false},
        {"unknown detected", with(R"("detected": "T6", "hardware": )" + hw), false},
        {"trailing characters", with(R"("detected": "T1", "hardware": )" + hw) + " x", false},
        {"cores beyond 16 bits",
         with(R"("detected": "T1", "hardware": )" + std::string(hw).replace(hw.find("4,"), 1, "65536")),
         false},
        {"negative memory",
         with(R"("detected": "T1", "hardware": )" + std::string(hw).replace(hw.find("8192"), 4, "-1")),
         false},
        {"unknown source",
         with(R"("detected": "T1", "hardware": )" + std::string(hw).replace(hw.find("sysfs"), 5, "probe")),
         false},
        {"unknown vendor",
         with(R"("detected": "T1", "hardware": )" + std::string(hw).replace(hw.find("intel"), 5, "apple")),
         false},
        {"hardware key missing",
         with(R"("detected": "T1", "hardware": )" +
              std::string(hw).replace(hw.find(R"("hybrid": false,)"), 16, "")),
         false},
        {"empty", "", false},
    };
    // Only success or failure is compared. Each failing row breaks one rule: required keys, exact
    // tier spelling, no trailing text, cores within 16 bits, non-negative memory, or a known
    // source or vendor.
    for (const auto& c : cases)
        EXPECT_EQ(parse_profile(c.text).has_value(), c.reads) << c.name << ": " << c.text;

    // A missing vendor reads as unknown.
    std::string no_vendor = hw;
    // This removes the whole 22-character vendor member with its comma. Unlike the missing hybrid
    // key above, a missing vendor still parses.
    no_vendor.replace(no_vendor.find(R"("gpu_vendor": "intel",)"), 22, "");
    auto p = parse_profile(with(R"("detected": "T3", "forced": "T5", "hardware": )" + no_vendor));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->hardware.gpu_vendor, GpuVendor::unknown);
    EXPECT_EQ(p->detected, Tier::T3);
    EXPECT_EQ(p->forced, Tier::T5);
}

// Every ProfileStore test starts signed in as u1, so the store calls have an account folder to
// use.
class ProfileStore : public FakeMachine {
protected:
    void SetUp() override {
        FakeMachine::SetUp();
        sign_in();
    }
};

TEST_F(ProfileStore, EachMeasurementKeepsOnlyTheForcedTier) {
    // No file yet: measured and written with nothing forced.
    Profile p = current_profile();
    // The fixture machine has no DRM card, no nvidia-smi and 16 GiB RAM, which classifies as T1.
    EXPECT_EQ(p.detected, Tier::T1);
    EXPECT_EQ(p.forced, std::nullopt);
    EXPECT_EQ(p.hardware.gpu_name, "не определена");
    EXPECT_EQ(read_file(profile_json()), serialize_profile(p));

    // A stored forced tier survives; detected, hardware and reason follow the machine.
    Profile stored = sample();
    // The file is written straight to disk with forced T4. The fake nvidia-smi then reports a
    // 24576 MiB card, which yields T5 and clears the saved reason.
    write_file(profile_json(), serialize_profile(stored));
    fake_smi("printf 'RTX, 24576\\n'");
    p = current_profile();
    EXPECT_EQ(p.forced, Tier::T4);
    EXPECT_EQ(p.detected, Tier::T5);
    EXPECT_EQ(p.hardware.gpu_name, "RTX");
    EXPECT_EQ(p.unsupported_reason, std::nullopt);
    EXPECT_EQ(read_saved_profile(), p);

    // A damaged file counts as no choice and is written anew.
    for (const char* damaged : {"{\"detected\": \"T1\", \"forced\": \"t4\"", "garbage"}) {
        write_file(profile_json(), damaged);
        p = current_profile();
        EXPECT_EQ(p.forced, std::nullopt);
        EXPECT_EQ(read_saved_profile(), p);
    }
}

TEST_F(ProfileStore, AfterSignOutMeasuresButStoresNothing) {
    sign_out();
    const Profile p = current_profile();
    EXPECT_EQ(p.hardware.source, DetectionSource::unavailable);
    EXPECT_EQ(read_saved_profile(), std::nullopt);
    EXPECT_EQ(force_tier(Tier::T2).error(), "требуется вход в Kelno");
    EXPECT_FALSE(fs::exists(dir_ / "Kelno"));
}

TEST_F(ProfileStore, OverlappingCallsNeverLoseTheForcedTierOrShowAHalfFile) {
    ASSERT_TRUE(force_tier(Tier::T3));
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    // This counts any read that fails to parse or lacks a forced tier. Seeing a half-written file
    // or a lost choice would make the count nonzero.
    std::thread reader([&] {
        while (!done) {
            auto saved = read_saved_profile();
            if (!saved || !saved->forced) ++bad_reads;
        }
    });
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        // Four writers each run 25 measure-and-save cycles, racing both the reader and the
        // force_tier call below.
        writers.emplace_back([this] {
            for (int j = 0; j < 25; ++j) (void)current_profile();
        });
    }
    // A choice made while measurements run is the one that stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Measurements that started from T3 and finish after this call must not put T3 back, because
    // the final check expects T2.
    ASSERT_TRUE(force_tier(Tier::T2));
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(bad_reads, 0);
    EXPECT_EQ(read_saved_profile()->forced, Tier::T2);
    // Only profile.json is left in the folder: no temporary files.
    for (const auto& e : fs::directory_iterator(profile_dir()))
        EXPECT_EQ(e.path().filename(), "profile.json");
}

// A flush that fails for files, or for folders.
template <bool kFolders>
int failing_fsync(int fd) {
    struct stat st {};
    // With kFolders false, directories go to the real fsync and files fail with EIO; with true it
    // is the reverse. The fstat result picks the case.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) != kFolders) return system_file_calls().fsync(fd);
    errno = EIO;
    return -1;
}

// The cases share one file and run in order. The first three must leave the earlier T3 text
// untouched, and only the last stores T1, so it must stay last or the comparison with before would
// fail.
TEST_F(ProfileStore, AFailedSaveKeepsThePreviousFileWhole) {
    ASSERT_TRUE(force_tier(Tier::T3));
    const std::string before = read_file(profile_json());
    auto with = [](auto change) {
        FileSystemCalls c = system_file_calls();
        change(c);
        return c;
    };
    const struct {
        const char* what;
        FileSystemCalls calls;
        std::optional<std::string> error;  // none: the save counts
        Tier stored;
    } cases[] = {
        {"disk full", with([](FileSystemCalls& c) {
             c.write = [](int, const void*, std::size_t) -> ssize_t {
                 errno = ENOSPC;
                 return -1;
             };
         }),
         "No space left on device (os error 28)", Tier::T3},
        {"file flush fails", with([](FileSystemCalls& c) { c.fsync = failing_fsync<false>; }),
         "Input/output error (os error 5)", Tier::T3},
        {"rename refused", with([](FileSystemCalls& c) {
             c.renameat2 = [](int, const char*, int, const char*, unsigned) {
                 errno = EACCES;
                 return -1;
             };
         }),
         "Permission denied (os error 13)", Tier::T3},
        // After the rename the new file is in place: the save stands.
        {"folder flush fails", with([](FileSystemCalls& c) { c.fsync = failing_fsync<true>; }), std::nullopt,
         Tier::T1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The lambda ends ScopedFileSystemCalls before anything is read back, so the checks below
        // use the real calls.
        Result<Profile> r = [&] {
            ScopedFileSystemCalls disk(c.calls);
            return force_tier(Tier::T1);
        }();
        // The error text is the system message followed by its errno, for example 28 for ENOSPC.
        if (c.error) {
            EXPECT_EQ(r.error(), *c.error);
            EXPECT_EQ(read_file(profile_json()), before);
        } else {
            EXPECT_TRUE(r) << r.error();
        }
        // Even a failed save must leave no temporary file beside profile.json.
        for (const auto& e : fs::directory_iterator(profile_dir()))
            EXPECT_EQ(e.path().filename(), "profile.json");
        const auto saved = read_saved_profile();
        ASSERT_TRUE(saved) << "profile.json is damaged";
        EXPECT_EQ(saved->forced, c.stored);
    }
}

}  // namespace
}  // namespace kelno::testing
