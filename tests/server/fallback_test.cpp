// The start with runtime fallback: the order of the builds, and what a start
// that had to fall back reports, with real launches of the fake server and
// a build that cannot start at all.

#include "engine/fallback.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/sidecar_fixture.hpp"

namespace kelno::test {
namespace {

using engine::RuntimeEntry;

// Builds a row whose id also serves as its name; launchable sets both installed and compatible, so
// false gives a row that ordering leaves out and that the fallback cannot launch.
RuntimeEntry row(std::string id, std::string backend, const fs::path& folder, const fs::path& program,
                 bool launchable = true) {
    RuntimeEntry r;
    r.id = id;
    r.name = std::move(id);
    r.backend = std::move(backend);
    r.path = folder;
    r.executable = program;
    r.installed = launchable;
    r.compatible = launchable;
    return r;
}

// Reduces plans to their runtime ids so a whole order can be compared as one vector.
std::vector<std::string> ids(const std::vector<engine::LaunchPlan>& plans) {
    std::vector<std::string> out;
    for (const auto& p : plans) out.push_back(p.runtime_id);
    return out;
}

// Each case orders the same six rows; the selection goes first, then the policy's backends in its
// order, then every other launchable row in list order. In case 1 that gives vulkan-1, then cuda-1
// and cpu-1 from the policy, then legacy and rocm-1. The empty policy gives the same cuda, vulkan,
// cpu order. vulkan-broken never shows up, and a selection that cannot run ("vulkan-broken") or is
// not listed ("gone") adds nothing.
TEST(OrderedPlans, SelectionThenPolicyThenTheRest) {
    const fs::path f = "/rt";
    const std::vector<RuntimeEntry> rows{row("cpu-1", "cpu", f, f / "s"),
                                         row("legacy", "auto", f, f / "s"),
                                         row("rocm-1", "rocm", f, f / "s"),
                                         row("vulkan-1", "vulkan", f, f / "s"),
                                         row("vulkan-broken", "vulkan", f, f / "s", false),
                                         row("cuda-1", "cuda", f, f / "s")};
    struct Case {
        std::optional<std::string> active;
        std::string policy;
        std::vector<std::string> order;
    } cases[] = {
        {"vulkan-1", "cuda-vulkan-cpu", {"vulkan-1", "cuda-1", "cpu-1", "legacy", "rocm-1"}},
        {std::nullopt, "", {"cuda-1", "vulkan-1", "cpu-1", "legacy", "rocm-1"}},
        {"vulkan-broken", "rocm-cpu", {"rocm-1", "cpu-1", "legacy", "vulkan-1", "cuda-1"}},
        {"gone", "cpu", {"cpu-1", "legacy", "rocm-1", "vulkan-1", "cuda-1"}},
    };
    for (const auto& c : cases) {
        // Streaming the policy names the failing case, since several cases share the same rows.
        EXPECT_EQ(ids(engine::ordered_plans({c.active, c.policy, rows})), c.order) << c.policy;
    }
}

// Each unit is 15 characters, not bytes: the Cyrillic letters take two bytes each in UTF-8. So the
// cut counts code points. Newlines become spaces, and the text is cut at 300 characters with no
// marker: 3 + 19 × 15 = 288, plus 12 more from the twentieth unit. The 600-character input is cut,
// while the short second attempt is only flattened and joined after "; ".
TEST(JoinAttempts, CutAndJoined) {
    std::string unit = "ошибка\nдлинная ", cut_unit = "ошибка длинная ";  // 15 characters each
    std::string text = "a: ", expected = "a: ";
    for (int i = 0; i < 40; ++i) text += unit;
    for (int i = 0; i < 19; ++i) expected += cut_unit;
    expected += "ошибка длинн";  // 300 characters in all
    EXPECT_EQ(engine::join_attempts({text, "b: x\ny"}), expected + "; b: x y");
}

// Adds a build that cannot start: a shell script in a vulkan folder that prints a Vulkan error to
// stderr and exits with code 1.
class FallbackTest : public SidecarTest {
protected:
    void SetUp() override {
        SidecarTest::SetUp();
        fs::create_directories(dir_ / "vulkan");
        broken_ = dir_ / "vulkan" / "llama-server";
        // Without the execute bits the script could not be launched, and the failure would no
        // longer be its own exit.
        write_file(broken_, "#!/bin/sh\necho 'ggml_vulkan: no vulkan device found' >&2\nexit 1\n");
        ::chmod(broken_.c_str(), 0755);
    }

    Result<std::unique_ptr<engine::SidecarProcess>> start(const engine::RuntimeChoice& choice,
                                                          const recipes::Recipe& r) {
        // Every plan the fallback picks is really spawned on the fixture's model and port, with
        // the cpu_only flag passed through as given.
        return engine::start_with_fallback(choice, [&](const engine::LaunchPlan& plan, bool cpu_only) {
            return engine::spawn_llama_server(plan, r, model_, port_, cpu_only, context_);
        });
    }

    fs::path fake() const { return fake_llama_path(); }
    fs::path broken_;
};

// The error a launch of the broken script yields: its exit code and the last log line. Notes show
// it with the newline turned into a space, while whole-search errors keep the newline.
constexpr std::string_view kBrokenExit =
    "сервер завершился, не дождавшись «model loaded» (код 1). Последние строки лога:\n"
    "ggml_vulkan: no vulkan device found";

// No cuda row exists, so the vulkan build is tried first and fails, and the CPU build then starts.
// The process reports "id (backend)" as its runtime, and its note carries the failed attempt. The
// same note is logged after an "откат: " prefix.
TEST_F(FallbackTest, AFailingGpuBuildThenAWorkingCpuBuild) {
    const engine::RuntimeChoice choice{
        std::nullopt,
        "cuda-vulkan-cpu",
        {row("llama.cpp-cpu-b1", "cpu", fake().parent_path(), fake()),
         row("llama.cpp-vulkan-b1", "vulkan", broken_.parent_path(), broken_)}};
    auto process = start(choice, recipe());
    ASSERT_TRUE(process) << process.error();
    const std::string note =
        "первый runtime не сработал, запущен llama.cpp-cpu-b1 (cpu): llama.cpp-vulkan-b1: " +
        std::string(kBrokenExit).replace(kBrokenExit.find('\n'), 1, " ");
    EXPECT_EQ((*process)->runtime, "llama.cpp-cpu-b1 (cpu)");
    EXPECT_EQ((*process)->runtime_note, note);
    EXPECT_TRUE(holds_line(engine::log_tail(*(*process)->log, 4000), "откат: " + note));
}

// A full-GPU recipe on builds that find no GPU: every build fails its
// placement check, then the CPU attempt runs the last CPU-capable build with
// no layers on the GPU.
TEST_F(FallbackTest, CpuFallbackAfterEveryBuildFailed) {
    recipes::Recipe r = recipe();
    r.full_gpu = true;
    const engine::RuntimeChoice choice{
        std::nullopt,
        "vulkan-cpu",
        {row("llama-cpp-legacy-b11583", "auto", fake().parent_path(), fake()),
         row("llama.cpp-vulkan-b1", "vulkan", broken_.parent_path(), broken_)}};
    auto process = start(choice, r);
    ASSERT_TRUE(process) << process.error();
    // A start made by the CPU attempt reports "CPU" rather than a build id, and its note lists
    // both failed attempts in the order tried.
    EXPECT_EQ((*process)->runtime, "CPU");
    EXPECT_EQ((*process)->runtime_note,
              "GPU не запустился, модель поднята на CPU: llama.cpp-vulkan-b1: " +
                  std::string(kBrokenExit).replace(kBrokenExit.find('\n'), 1, " ") +
                  "; llama-cpp-legacy-b11583: llama.cpp не нашёл пригодный GPU, все слои на CPU: сборка без "
                  "поддержки GPU или устройство недоступно");
    const auto args = command_line_of((*process)->child.pid());
    // Index 7 depends on the argument layout of spawn_llama_server; "0" shows that the CPU attempt
    // put no layers on the GPU.
    EXPECT_EQ(args[7], "0");  // after "-ngl"
    EXPECT_TRUE(holds_line(engine::log_tail(*(*process)->log, 4000), "откат: " + *(*process)->runtime_note));
}

TEST_F(FallbackTest, FailuresOfTheWholeSearch) {
    const auto broken = row("llama.cpp-vulkan-b1", "vulkan", broken_.parent_path(), broken_);
    // The only row is not launchable, so the search fails before any launch with the "no runtime"
    // error rather than a list of attempts.
    auto none =
        start({std::nullopt, "cuda-vulkan-cpu", {row("x", "cpu", dir_, dir_ / "x", false)}}, recipe());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "не установлен ни один совместимый runtime");

    // A policy without cpu gives no CPU attempt, so the single failed build is the whole list.
    auto no_cpu = start({std::nullopt, "vulkan", {broken}}, recipe());
    ASSERT_FALSE(no_cpu);
    EXPECT_EQ(no_cpu.error(),
              "не удалось запустить модель. Попытки: llama.cpp-vulkan-b1: " + std::string(kBrokenExit));

    // With cpu in the policy, the CPU attempt runs the only build again; it fails too and is
    // listed as "CPU".
    auto all = start({std::nullopt, "vulkan-cpu", {broken}}, recipe());
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error(), "не удалось запустить модель. Попытки: llama.cpp-vulkan-b1: " +
                               std::string(kBrokenExit) + "; CPU: " + std::string(kBrokenExit));
}

// The selected runtime is not installed, so it is skipped without a launch, and the note names
// only the build that started.
TEST_F(FallbackTest, ASelectionThatCannotRunIsPassedOver) {
    const engine::RuntimeChoice choice{"llama.cpp-vulkan-b1",
                                       "cuda-vulkan-cpu",
                                       {row("llama.cpp-cpu-b1", "cpu", fake().parent_path(), fake()),
                                        row("llama.cpp-vulkan-b1", "vulkan", dir_, dir_ / "gone", false)}};
    auto process = start(choice, recipe());
    ASSERT_TRUE(process) << process.error();
    EXPECT_EQ((*process)->runtime_note, "выбранный runtime недоступен, запущен llama.cpp-cpu-b1 (cpu)");

    auto plain =
        start({std::nullopt, "", {row("llama.cpp-cpu-b1", "cpu", fake().parent_path(), fake())}}, recipe());
    process->reset();
    ASSERT_TRUE(plain) << plain.error();
    // A start that needed no fallback has no note and no "откат: " line, and its readiness is
    // confirmed by an HTTP 200 answer.
    EXPECT_EQ((*plain)->runtime_note, std::nullopt);
    const auto lines = engine::log_tail(*(*plain)->log, 4000);
    EXPECT_TRUE(holds_line(lines, "готовность подтверждена запросом, статус 200 OK"));
    EXPECT_TRUE(
        std::none_of(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("откат: "); }));
}

}  // namespace
}  // namespace kelno::test
