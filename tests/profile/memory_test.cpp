// The live memory figures (meminfo and nvidia-smi's memory query, reused for
// a moment) and the memory-fit estimate of model files by size.

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "profile/memory_fit.hpp"
#include "profile/memory_now.hpp"
#include "profile_env.hpp"

namespace kelno::testing {
namespace {

using profile::FitMemory;
using profile::MemoryNow;
using profile::VramReading;
using Json = nlohmann::ordered_json;

// Each expected needs figure equals ceil(size in MiB × 1.05) + 768. For 4 GiB, 4096 MiB × 1.05 is
// 4300.8, which rounds up to 4301, and adding 768 gives 5069. A zero size gives only the 768. The
// maximum 64-bit size still yields a finite 18471795347405, so the sum must not wrap.
TEST(MemoryFit, EstimatesBySize) {
    const FitMemory card{8192, 6144, 10240};
    const FitMemory no_card{0, 0, 10240};
    struct Case {
        const char* what;
        std::uint64_t bytes;
        FitMemory memory;
        std::string status;
        std::uint64_t needs;
        std::string reason;
    };
    // The status follows from the sums. 5069 is within the 8192 MiB card total, so it is "full".
    // 9370 exceeds that total but fits 6144 free VRAM plus 10240 free RAM, so it is "partial".
    // With no card, 5069 fits 10240 RAM as "partial", while 17972 does not and gives "no". The
    // weight in each reason is needs / 1024 to one decimal, as in 9370 → 9.2.
    const Case cases[] = {
        {"4 GiB on an 8 GiB card", 1ull << 32, card, "full", 5069,
         "Вес ≈ 5.0 ГиБ, на карте 8.0 ГиБ — помещается полностью. Контекст и KV-кэш добавят памяти."},
        {"an unknown size", 0, card, "no", 768, "размер файла неизвестен"},
        // The card's total decides "full", not its free memory.
        {"needs more than the card", 8ull << 30, card, "partial", 9370,
         "Вес ≈ 9.2 ГиБ. Свободно VRAM 6.0 ГиБ и RAM 10.0 ГиБ — часть слоёв уйдёт на CPU."},
        {"no card, fits the free RAM", 1ull << 32, no_card, "partial", 5069,
         "Вес ≈ 5.0 ГиБ. Свободно VRAM 0.0 ГиБ и RAM 10.0 ГиБ — часть слоёв уйдёт на CPU."},
        {"no card, beyond the free RAM", 16ull << 30, no_card, "no", 17972,
         "Вес ≈ 17.6 ГиБ. Даже с частичной выгрузкой не хватает: свободно VRAM 0.0 ГиБ и RAM 10.0 ГиБ."},
        {"the largest size", std::numeric_limits<std::uint64_t>::max(), card, "no", 18471795347405ull, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto e = profile::estimate_fit(c.bytes, c.memory);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.needs_mb, c.needs);
        EXPECT_EQ(e.file_bytes, c.bytes);
        // The largest-size row leaves its reason empty, so only its status and figures are
        // compared.
        if (!c.reason.empty()) EXPECT_EQ(e.reason, c.reason);
    }
}

// Free RAM is the larger of the profile's 16000 and the reading's 15900, minus 6000 used, which
// gives 10000. Free VRAM is the chosen total minus the 1000 used.
TEST(MemoryFit, FiguresFromTheProfileAndTheMemoryNow) {
    Hardware hw;
    hw.ram_mb = 16000;
    MemoryNow now{.ram_used_mb = 6000, .ram_total_mb = 15900, .vram_used_mb = 1000, .vram_total_mb = 12288};
    // No card in the profile: nvidia-smi's total; the larger RAM total counts.
    EXPECT_EQ(profile::fit_memory(hw, now), (FitMemory{12288, 11288, 10000}));
    hw.vram_mb = 8192;
    EXPECT_EQ(profile::fit_memory(hw, now), (FitMemory{8192, 7192, 10000}));
    // Without a video reading the whole card is free; subtractions stop at 0.
    now.vram_used_mb.reset();
    now.vram_total_mb.reset();
    now.ram_used_mb = 99999;
    EXPECT_EQ(profile::fit_memory(hw, now), (FitMemory{8192, 8192, 0}));
}

TEST(MemoryNowTest, ReadsNvidiaSmiMemoryLines) {
    // Each line holds used and total MiB for one card, and the card with the largest total wins.
    // The rejected inputs cover unreadable values, a missing second field, empty output and a zero
    // total.
    const std::pair<const char*, std::optional<VramReading>> cases[] = {
        {"1024, 8192\n", VramReading{1024, 8192}},
        {"512, 4096\r\n1024, 8192\n", VramReading{1024, 8192}},  // the larger card
        {"100, 8192\n200, 8192\n", VramReading{100, 8192}},      // a tie keeps the first
        {"[N/A], [N/A]\n", std::nullopt},
        {"1024\n", std::nullopt},
        {"", std::nullopt},
        {"5, 0\n", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(profile::parse_vram_lines(text), expected) << text;
}

class MemoryCommands : public FakeMachine {
protected:
    void set_meminfo(const std::string& text) { write_file(proc() / "meminfo", text); }
};

TEST_F(MemoryCommands, MemoryNowAnswersAndReusesTheVideoReading) {
    // MemTotal 16384000 kB is 16000 MiB and MemAvailable 10240000 kB is 10000 MiB, so used is
    // 16000 - 10000 = 6000. MemFree plays no part in the result.
    set_meminfo("MemTotal:       16384000 kB\nMemFree:  1000 kB\nMemAvailable:   10240000 kB\n");
    fake_smi("printf '2048, 12288\\n'");
    const std::string expected =
        R"({"ramUsedMb":6000,"ramTotalMb":16000,"vramUsedMb":2048,"vramTotalMb":12288,"vramнеизвестна":false})";
    EXPECT_EQ(test::answer_text("память_сейчас", run("память_сейчас")), expected);
    EXPECT_EQ(test::answer_text("память_сейчас", run("память_сейчас")), expected);
    // The second call reuses the cached video reading, so the script logged exactly one run with
    // the memory query arguments.
    EXPECT_EQ(smi_runs(), 1);
    EXPECT_EQ(read_file(smi_log()), "--query-gpu=memory.used,memory.total --format=csv,noheader,nounits\n");

    // A zero reuse window forces the next call to run nvidia-smi again.
    app_.states.profile.vram.reuse = std::chrono::milliseconds(0);
    run("память_сейчас");
    EXPECT_EQ(smi_runs(), 2);
}

TEST_F(MemoryCommands, MemoryNowWithoutACardOrMeminfo) {
    // No fake script is installed here, so nvidia-smi points at a missing file. The video figures
    // then come back null with the unknown flag set.
    app_.states.profile.vram.reuse = std::chrono::milliseconds(0);
    set_meminfo("MemTotal:       16384000 kB\n");  // no MemAvailable: nothing is known
    EXPECT_EQ(test::answer_text("память_сейчас", run("память_сейчас")),
              R"({"ramUsedMb":0,"ramTotalMb":0,"vramUsedMb":null,"vramTotalMb":null,"vramнеизвестна":true})");
}

TEST_F(MemoryCommands, FitBatch) {
    EXPECT_EQ(test::error_text("model_fit_batch", run("model_fit_batch", R"({"sizes":[1]})")),
              "требуется вход в Kelno");
    sign_in();
    set_meminfo("MemTotal:       16384000 kB\nMemAvailable:   10240000 kB\n");
    // The script answers any argument list containing "name" with one card and every other query
    // with its memory. The batch therefore sees an 8192 MiB card with 1024 used, giving vramFreeMb
    // 7168.
    fake_smi("case \"$1\" in *name*) printf 'RTX, 8192\\n';; *) printf '1024, 8192\\n';; esac");

    EXPECT_EQ(
        test::answer_text("model_fit_batch", run("model_fit_batch", R"({"sizes":[4294967296]})")),
        R"([{"status":"full","fileBytes":4294967296,"needsMb":5069,"vramTotalMb":8192,"vramFreeMb":7168,)"
        R"("ramFreeMb":10000,"reason":"Вес ≈ 5.0 ГиБ, на карте 8.0 ГиБ — помещается полностью. )"
        R"(Контекст и KV-кэш добавят памяти."}])");
    EXPECT_EQ(test::answer_text("model_fit_batch", run("model_fit_batch", R"({"sizes":[]})")), "[]");

    // Sizes 0 through 99 make exactly 100 entries, which are accepted. Pushing a 101st makes the
    // command refuse the batch.
    Json hundred = {{"sizes", Json::array()}};
    for (int i = 0; i < 100; ++i) hundred["sizes"].push_back(i);
    EXPECT_EQ(test::parsed_answer<Json>("model_fit_batch", run("model_fit_batch", hundred.dump())).size(),
              100u);
    hundred["sizes"].push_back(100);
    EXPECT_EQ(test::error_text("model_fit_batch", run("model_fit_batch", hundred.dump())),
              "слишком много файлов для проверки");
    // A negative size fails argument parsing, and the error message begins with the field name.
    EXPECT_EQ(test::error_text("model_fit_batch", run("model_fit_batch", R"({"sizes":[-1]})"))
                  .find("invalid args `sizes`"),
              0u);
}

}  // namespace
}  // namespace kelno::testing
