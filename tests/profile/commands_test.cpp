/*
 * Tests the profile commands through the app's command layer on a FakeMachine, with a scripted
 * nvidia-smi and files under a temporary folder. The fixture signs in before each test. ok turns a
 * command's answer into JSON, error returns an error or answer text, and stored reads the saved
 * profile back. The tests cover the full get_profile answer, refusal while signed out, a sign-out
 * racing a measurement, forcing and clearing a tier, the context size range, and when the machine
 * is measured again rather than taken from the stored profile.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app/command_bridge.hpp"
#include "profile/store.hpp"
#include "profile_env.hpp"

namespace kelno::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class ProfileCommands : public FakeMachine {
protected:
    void SetUp() override {
        FakeMachine::SetUp();
        sign_in();
    }
    Json ok(std::string_view name, const Json& payload = Json::object()) {
        return test::parsed_answer<Json>(name, run(name, payload.dump()));
    }
    std::string error(std::string_view name, const Json& payload = Json::object()) {
        return test::error_or_answer(run(name, payload.dump()));
    }
    // Re-reads the profile file on each call, so it reflects the latest save.
    std::optional<Profile> stored() { return parse_profile(read_file(profile_json())); }
};

TEST_F(ProfileCommands, GetProfileOnAMachineWithoutGpu) {
    // No card and no fake nvidia-smi: detection is unavailable and the tier is T1. Every higher
    // tier names its block from 0 MB of video memory and 16384 MB of RAM.
    const auto answer = run("get_profile");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(
        *answer,
        R"({"summary":"Ваш профиль: T1 — Qwen3.5 4B, контекст 16K","detected":"T1","effective":"T1",)"
        R"("forced":null,"model_name":"Qwen3.5 4B","model_quant":"Q4_K_M","context":16384,"kv_cache_type":"q8_0",)"
        R"("gpu_name":"не определена","gpu_vendor":"unknown","vram_mb":0,"vram_usable_mb":0,"is_discrete":false,)"
        R"("hybrid":false,"ram_mb":16384,"logical_cores":2,"cpu_brand":"Test CPU","detection_source":"не определён",)"
        R"("unsupported_reason":"не удалось определить видеопамять","available_tiers":[)"
        R"({"tier":"T1","describe":"T1 — Qwen3.5 4B, контекст 16K","blocked_because":null},)"
        R"({"tier":"T2","describe":"T2 — Qwen3.5 9B, контекст 32K","blocked_because":"нужно 4 ГБ видеопамяти, доступно 0 ГБ"},)"
        R"({"tier":"T3","describe":"T3 — Qwen3.5 9B, контекст 64K","blocked_because":"нужно 24 ГБ оперативной памяти, доступно 16 ГБ"},)"
        R"({"tier":"T4","describe":"T4 — Qwen3.6 35B-A3B, контекст 32K","blocked_because":"нужно 12 ГБ видеопамяти, доступно 0 ГБ"},)"
        R"({"tier":"T5","describe":"T5 — Qwen3.6 35B-A3B, контекст 64K","blocked_because":"нужно 24 ГБ видеопамяти, доступно 0 ГБ"}]})");
    // The profile is saved even when the graphics could not be measured.
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->hardware.source, DetectionSource::unavailable);
}

TEST_F(ProfileCommands, NothingIsMeasuredOrStoredWhileSignedOut) {
    // A fake nvidia-smi is installed so that any measurement would be counted.
    fake_smi("printf 'RTX, 12288\\n'");
    sign_out();
    for (const char* name : {"get_profile", "set_profile_tier"})
        EXPECT_EQ(error(name), "требуется вход в Kelno");
    EXPECT_EQ(error("set_context", {{"context", 8192}}), "требуется вход в Kelno");
    EXPECT_EQ(smi_runs(), 0);
    // Besides the refusals, nothing is measured and no Kelno folder is created.
    EXPECT_FALSE(fs::exists(dir_ / "Kelno"));
}

// A measurement that outlives its account's session answers its caller once
// and stores nothing, neither for the account that left nor for the one that
// signed in meanwhile.
TEST_F(ProfileCommands, SignOutDuringAMeasurementStoresNothingForAnyAccount) {
    const fs::path gate = dir_ / "gate";
    // The fake loops until the gate file exists, which holds the measurement open while one
    // account signs out and the next, u2, signs in.
    fake_smi("while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done; printf 'RTX, 12288\\n'");
    CommandBridge bridge(app_);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<CommandResult> answers;
    Invocation inv;
    inv.name = "get_profile";
    // Each answer is recorded under mu, and the waiter is woken.
    inv.respond = [&](CommandResult r) {
        std::lock_guard lock(mu);
        answers.push_back(std::move(r));
        cv.notify_all();
    };
    ASSERT_TRUE(bridge.submit(std::move(inv)));
    // Waits at most 5 seconds for the fake nvidia-smi to start.
    for (int i = 0; i < 500 && smi_runs() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(smi_runs(), 1);

    sign_out();
    test::TestSession next(app_);
    ASSERT_TRUE(next.begin("u2"));
    // Creating the gate lets the measurement finish.
    write_file(gate, "");
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !answers.empty(); }));
    }
    // A short extra wait gives a second answer or a late save the chance to appear before the
    // checks.
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mu);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0]) << answers[0].error();
    EXPECT_FALSE(fs::exists(profile_json()));
    EXPECT_FALSE(fs::exists(dir_ / "Kelno" / "users" / "u2" / "profile.json"));
}

TEST_F(ProfileCommands, SetProfileTierForcesOrClears) {
    fake_smi("printf 'RTX, 12288\\n'");
    // forced is nullopt where the tier is cleared. Input is trimmed and case-insensitive, so " t3
    // " becomes T3, while blank text, whitespace and JSON null clear it. The fake 12288 MiB card
    // is detected as T4, so a cleared tier falls back to T4.
    const struct {
        Json tier;
        std::optional<std::string> forced;  // none: cleared
    } cases[] = {
        {" t3 ", "T3"},         {"T5", "T5"}, {"", std::nullopt},      {"t1", "T1"},
        {"  \t", std::nullopt}, {"T2", "T2"}, {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        const Json v = ok("set_profile_tier", {{"tier", c.tier}});
        EXPECT_EQ(v["forced"], c.forced ? Json(*c.forced) : Json()) << c.tier;
        EXPECT_EQ(v["effective"], c.forced.value_or("T4")) << c.tier;
        EXPECT_EQ(v["detected"], "T4");
        EXPECT_EQ(stored()->forced, c.forced ? parse_tier(*c.forced) : std::nullopt) << c.tier;
    }
    // A missing argument clears as well.
    ok("set_profile_tier", {{"tier", "T3"}});
    // A call without the tier key also clears a forced tier.
    EXPECT_EQ(ok("set_profile_tier")["forced"], Json());

    const Json v = ok("set_profile_tier", {{"tier", " t3 "}});
    EXPECT_EQ(v["summary"], "Ваш профиль: T3 — Qwen3.5 9B, контекст 64K (выбран вручную, определён был T4)");
    EXPECT_EQ(v["model_quant"], "Q5_K_M");
    EXPECT_EQ(v["context"], 65536);
}

TEST_F(ProfileCommands, SetProfileTierRefusesOtherTextsAndKeepsTheFile) {
    ok("set_profile_tier", {{"tier", "T2"}});
    const std::string before = read_file(profile_json());
    // Inner spaces, unknown names and a full-width letter are refused with the trimmed text
    // quoted, so " t9\n" appears as t9. A number fails earlier, at argument parsing. None of these
    // changes the file by a single byte.
    const std::pair<Json, std::string> refused[] = {
        {"T6", "неизвестный профиль «T6», ожидается T1…T5"},
        {" T 3 ", "неизвестный профиль «T 3», ожидается T1…T5"},
        {" t9\n", "неизвестный профиль «t9», ожидается T1…T5"},
        {"T", "неизвестный профиль «T», ожидается T1…T5"},
        {"ｔ3", "неизвестный профиль «ｔ3», ожидается T1…T5"},
        {3,
         "invalid args `tier` for command `set_profile_tier`: invalid type: integer `3`, expected a string"},
    };
    for (const auto& [tier, text] : refused) EXPECT_EQ(error("set_profile_tier", {{"tier", tier}}), text);
    EXPECT_EQ(read_file(profile_json()), before);
}

TEST_F(ProfileCommands, SetProfileTierUsesTheStoredMachineOrMeasuresOnce) {
    // No file: the machine is measured once and the choice stored with it.
    fake_smi("printf 'RTX, 12288\\n'");
    // With no profile file, nvidia-smi runs once and the choice is saved with the result.
    Json v = ok("set_profile_tier", {{"tier", "T5"}});
    EXPECT_EQ(smi_runs(), 1);
    EXPECT_EQ(v["effective"], "T5");
    EXPECT_EQ(v["detected"], "T4");
    EXPECT_EQ(v["model_name"], "Qwen3.6 35B-A3B");
    EXPECT_EQ(v["summary"],
              "Ваш профиль: T5 — Qwen3.6 35B-A3B, контекст 64K (выбран вручную, определён был T4)");
    EXPECT_EQ(stored()->forced, Tier::T5);

    // A stored profile is taken as stored, but reclassified from its own hardware.
    Profile p;
    p.detected = Tier::T1;
    p.hardware.vram_mb = 24576;
    p.hardware.ram_mb = 4096;
    p.hardware.source = DetectionSource::sysfs;
    p.unsupported_reason = "stale";
    write_file(profile_json(), serialize_profile(p));
    v = ok("set_profile_tier", {{"tier", "t2"}});
    EXPECT_EQ(smi_runs(), 1);
    EXPECT_EQ(v["detected"], "T5");
    EXPECT_EQ(v["vram_mb"], 24576);
    EXPECT_EQ(v["unsupported_reason"], "4 ГБ оперативной памяти — минимум 8 ГБ");
    EXPECT_EQ(stored()->detected, Tier::T5);
}

TEST_F(ProfileCommands, SetProfileTierReportsAFailedSave) {
    ok("get_profile");
    // The profile path is turned into a folder, so saving the file there fails and the error
    // carries the OS error.
    fs::remove(profile_json());
    fs::create_directories(profile_json() / "blocker");
    const std::string e = error("set_profile_tier", {{"tier", "T2"}});
    EXPECT_TRUE(e.starts_with("не удалось сохранить профиль: ")) << e;
    EXPECT_NE(e.find("(os error "), std::string::npos) << e;
}

TEST_F(ProfileCommands, SetContextStoresTheSizeWithinItsRange) {
    const fs::path file = profile_dir() / "context";
    // The range 4096 to 262144 is inclusive. Zero and values one outside are refused with the
    // range text; negative and fractional values fail at argument parsing with other texts. No
    // refusal creates the context file.
    const std::pair<Json, std::string> refused[] = {
        {4095, "контекст 4095 вне диапазона 4096…262144"},
        {262145, "контекст 262145 вне диапазона 4096…262144"},
        {0, "контекст 0 вне диапазона 4096…262144"},
        {-1, "invalid args `context` for command `set_context`: invalid value: integer `-1`, expected u32"},
        {8192.5,
         "invalid args `context` for command `set_context`: invalid type: floating point `8192.5`, expected "
         "u32"},
    };
    for (const auto& [context, text] : refused) EXPECT_EQ(error("set_context", {{"context", context}}), text);
    EXPECT_EQ(error("set_context"), "command set_context missing required key context");
    EXPECT_FALSE(fs::exists(file));

    // Each accepted size is written as decimal text to the context file, but the answer keeps
    // reporting the effective tier's preset of 16384.
    for (std::uint32_t size : {4096u, 262144u, 32768u}) {
        const Json v = ok("set_context", {{"context", size}});
        EXPECT_EQ(read_file(file), std::to_string(size));
        EXPECT_EQ(v["context"], 16384);  // still the preset of the effective tier
    }
}

TEST_F(ProfileCommands, SetContextAnswersTheStoredProfileAsIs) {
    Profile p;
    // set_context neither measures nor reclassifies. The answer keeps the stored T2 and T4,
    // reports the saved 32768 as the context, and leaves the profile file untouched.
    p.detected = Tier::T2;  // not what the hardware says: not reclassified
    p.forced = Tier::T4;
    p.hardware.vram_mb = 0;
    write_file(profile_json(), serialize_profile(p));
    const std::string before = read_file(profile_json());
    fake_smi("printf 'RTX, 12288\\n'");
    const Json v = ok("set_context", {{"context", 32768}});
    EXPECT_EQ(v["detected"], "T2");
    EXPECT_EQ(v["effective"], "T4");
    EXPECT_EQ(v["context"], 32768);
    EXPECT_EQ(smi_runs(), 0);
    EXPECT_EQ(read_file(profile_json()), before);
}

}  // namespace
}  // namespace kelno::testing
