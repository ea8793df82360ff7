/*
 * Tests the command table and its dispatch: each listed name is unique, found and answered; lookup
 * matches exact bytes only; only async and blocking commands answer off the calling thread; the
 * bridge runs sync commands in submission order on one worker thread; built-in commands check
 * their arguments, with exact error texts, before their handlers run. dispatch_once sends one call
 * through dispatch_command, holds back the tasks it schedules and runs them only after dispatch
 * returns, so an answer already present tells that it came from the calling thread. Because
 * commands really run, a global environment gives every test a scratch data root.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace std::string_literals;

#include "app/app.hpp"
#include "app/command_bridge.hpp"
#include "app/command_entries.hpp"
#include "app/command_table.hpp"
#include "bench/request.hpp"
#include "core/command.hpp"
#include "core/session.hpp"
#include "foundation/json.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno {
namespace {

// respond may run on worker threads, so both vectors are guarded by mu; answers[i] and threads[i]
// always come from the same call.
struct Captured {
    std::mutex mu;
    std::vector<std::pair<std::string, CommandResult>> answers;
    std::vector<std::thread::id> threads;
};

// The name is copied into the closure before the Invocation is returned; `out` is held by
// reference, so it must outlive every pending answer.
Invocation call(std::string name, std::string payload, Captured& out) {
    Invocation inv;
    inv.name = std::move(name);
    inv.payload = std::move(payload);
    inv.respond = [&out, n = inv.name](CommandResult r) {
        std::lock_guard lock(out.mu);
        out.answers.emplace_back(n, std::move(r));
        out.threads.push_back(std::this_thread::get_id());
    };
    return inv;
}

// Every command of the table really runs here (a guest may sign in, files
// appear under the data root): keep that in a folder of the test's own.
class ScratchDataRoot : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(appdata_.open("kelno-cmd")); }
    void TearDown() override { appdata_.close(); }

private:
    test::TempAppdata appdata_;
};
// Registering at static initialization sets the scratch root up before any test runs; gtest owns
// and deletes the environment.
const auto* const kScratch = ::testing::AddGlobalTestEnvironment(new ScratchDataRoot);

// Ends whatever session a command started, so the next one starts signed out.
void sign_out_quietly(App& app) { test::end_active_session(app); }

// Runs one call through the dispatcher; tasks are run after dispatch returns,
// so an answer present right after dispatch came from the calling thread.
struct DispatchResult {
    bool found;
    bool answered_during_dispatch;
    std::optional<CommandResult> answer;
};

DispatchResult dispatch_once(App& app, const std::string& name, const std::string& payload = "{}") {
    Captured out;
    std::vector<std::function<void()>> tasks;
    // The scheduler only stores tasks, so nothing scheduled can answer before the check on the
    // next line.
    bool found = dispatch_command(app, call(name, payload, out),
                                  [&](std::function<void()> t) { tasks.push_back(std::move(t)); });
    bool during = !out.answers.empty();
    for (auto& t : tasks) t();
    DispatchResult r{found, during, std::nullopt};
    if (!out.answers.empty()) r.answer = out.answers.front().second;
    // Signing out after every call keeps a guest signed in by one command from changing the next
    // command's answer.
    sign_out_quietly(app);
    return r;
}

TEST(CommandTable, EveryNameReachesItsOwnEntry) {
    App app;
    std::set<std::string_view> seen;
    for (const auto& cmd : commands::all()) {
        EXPECT_TRUE(seen.insert(cmd.name).second) << "listed twice: " << cmd.name;
        // find must answer the table's own element, so the address is compared rather than the
        // name.
        EXPECT_EQ(commands::find(cmd.name), &cmd);
        auto r = dispatch_once(app, std::string(cmd.name));
        ASSERT_TRUE(r.found) << cmd.name;
        ASSERT_TRUE(r.answer.has_value()) << cmd.name << " never answered";
        // A command not yet implemented must use the fixed wording with its own name; other errors
        // pass, since the call ran with an empty payload.
        if (!*r.answer && r.answer->error().ends_with("пока недоступна")) {
            EXPECT_EQ(r.answer->error(), "команда " + std::string(cmd.name) + " пока недоступна");
        }
    }
}

// The reverse direction: each registered entry names a table command, only once, and the table
// points at that same function.
TEST(CommandTable, EveryImplementedEntryNamesACommand) {
    std::set<std::string_view> registered;
    for (const auto& e : commands::implemented_entries()) {
        EXPECT_NE(commands::find(e.name), nullptr) << "registered but not a command: " << e.name;
        EXPECT_TRUE(registered.insert(e.name).second) << "registered twice: " << e.name;
        if (const auto* cmd = commands::find(e.name)) {
            EXPECT_EQ(cmd->entry, e.entry) << e.name;
        }
    }
}

// Case, surrounding whitespace, a trailing NUL (kept by the s literal, five bytes), a prefix, a
// 28-byte name and the empty name must all miss; a miss gives no answer at all.
TEST(CommandTable, MatchesExactBytesOnly) {
    App app;
    const std::string not_found[] = {
        "Chat",
        "CHAT",
        "chat ",
        " chat",
        "chat_",
        "cha",
        std::string(28, 'a'),
        "",
        "rag_ask\n",
        "chat\0"s,
        // "сейчас" with the й decomposed (и + combining breve) is another byte string.
        "cpu_load_сеи\u0306час",
    };
    for (const auto& name : not_found) {
        auto r = dispatch_once(app, name);
        EXPECT_FALSE(r.found) << name;
        EXPECT_FALSE(r.answer.has_value()) << name;
    }
    // command_not_found only formats the message; dispatch itself leaves unknown names unanswered,
    // as the loop above checks.
    EXPECT_EQ(command_not_found("Chat"), "Command Chat not found");
    // The precomposed spellings are found, so the decomposed one above fails on its bytes alone.
    for (const char* name : {"память_сейчас", "cpu_load_сейчас"}) {
        EXPECT_TRUE(dispatch_once(app, name).found) << name;
    }
}

TEST(CommandTable, OnlyAsyncAndBlockingCommandsLeaveTheCallingThread) {
    App app;
    for (const auto& cmd : commands::all()) {
        auto r = dispatch_once(app, std::string(cmd.name));
        // Sync commands answer while dispatch is running; every other kind answers only when its
        // scheduled task runs.
        EXPECT_EQ(r.answered_during_dispatch, cmd.kind == commands::Kind::Sync) << cmd.name;
    }
}

// Twenty rounds of five names make 100 submissions; an unknown name is refused by submit and never
// answered.
TEST(CommandBridge, SyncCommandsRunInOrderOffTheCallingThread) {
    App app;
    Captured out;
    {
        CommandBridge bridge(app);
        const char* names[] = {"settings_get", "auth_session", "model_status", "rag_stats", "voice_status"};
        for (int round = 0; round < 20; ++round) {
            for (const char* n : names) ASSERT_TRUE(bridge.submit(call(n, "{}", out)));
        }
        EXPECT_FALSE(bridge.submit(call("Chat", "{}", out)));
    }  // the destructor drains the queue
    ASSERT_EQ(out.answers.size(), 100u);
    const char* names[] = {"settings_get", "auth_session", "model_status", "rag_stats", "voice_status"};
    for (size_t i = 0; i < out.answers.size(); ++i) {
        // Answer i must carry names[i % 5], so order is kept across all 100, and every answer came
        // from one thread, which is not the test's.
        EXPECT_EQ(out.answers[i].first, names[i % 5]);
        EXPECT_EQ(out.threads[i], out.threads[0]);
    }
    EXPECT_NE(out.threads[0], std::this_thread::get_id());
}

}  // namespace
}  // namespace kelno

namespace kelno {
namespace {

// Has no lock: used only through dispatch_once, where scheduled tasks run on the test's own
// thread.
struct RecordingSink : EventSink {
    std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> events;
    void emit(std::string_view e, std::string p, std::optional<std::string> t) override {
        events.emplace_back(std::string(e), std::move(p), std::move(t));
    }
};

// Prefixes successful answers with "(ok) " so an ok result can never equal an expected error text.
std::string error_of(const DispatchResult& r) {
    if (!r.answer) return "(no answer)";
    return *r.answer ? "(ok) " + **r.answer : r.answer->error();
}

TEST(BuiltinCommands, ArgumentsAreCheckedBeforeTheHandler) {
    App app;
    struct Case {
        const char* name;
        const char* payload;
        const char* error;
    };
    // maxPages 4294967296 is one past the u32 maximum and is refused, while 4294967295 with dpi 0
    // reads fine, so that case reaches the handler's own answer.
    const Case cases[] = {
        {"rag_ask", "{}", "command rag_ask missing required key text"},
        // A payload that is JSON but not an object has no keys at all.
        {"rag_ask", "[\"text\"]", "command rag_ask missing required key text"},
        {"rag_ask", R"({"text": 5})",
         "invalid args `text` for command `rag_ask`: invalid type: integer `5`, expected a string"},
        {"ocr_settings_save", R"({"engine":"auto","languages":"rus","maxPages":-1,"dpi":300})",
         "invalid args `maxPages` for command `ocr_settings_save`: invalid value: integer `-1`, expected "
         "u32"},
        {"ocr_settings_save", R"({"engine":"auto","languages":"rus","maxPages":4294967296,"dpi":300})",
         "invalid args `maxPages` for command `ocr_settings_save`: invalid value: integer `4294967296`, "
         "expected u32"},
        {"ocr_settings_save", R"({"engine":"auto","languages":"rus","maxPages":20,"dpi":300.0})",
         "invalid args `dpi` for command `ocr_settings_save`: invalid type: floating point `300.0`, expected "
         "u32"},
        {"ocr_settings_save", R"({"engine":"auto","languages":"rus","maxPages":20,"dpi":"300"})",
         "invalid args `dpi` for command `ocr_settings_save`: invalid type: string \"300\", expected u32"},
        {"ocr_settings_save", R"({"engine":"auto","languages":"rus","maxPages":4294967295,"dpi":0})",
         "команда ocr_settings_save пока недоступна"},
        {"bench_run", R"({"request": {"ngl": 1}})",
         "invalid args `request` for command `bench_run`: missing field `path`"},
        {"bench_run", R"({"request": {"path": "m.gguf", "ngl": 1, "ngl": 2}})",
         "invalid args `request` for command `bench_run`: duplicate field `ngl`"},
        {"bench_run", R"({"request": []})",
         "invalid args `request` for command `bench_run`: invalid length 0, expected struct BenchRequest "
         "with 7 elements"},
        {"bench_run", R"({"request": ["m", [], [], 0, 1, 2, 3, 4]})",
         "invalid args `request` for command `bench_run`: invalid length 8, expected fewer elements in "
         "array"},
        // Arguments read, then the handler's own login check.
        {"legacy_migration_preview", "{}", "требуется вход в Kelno"},
        {"legacy_migration_preview", R"({"legacyLanguage": null, "legacyFontSize": 14})",
         "требуется вход в Kelno"},
        {"legacy_migration_preview", R"({"legacyFontSize": "14"})",
         "invalid args `legacyFontSize` for command `legacy_migration_preview`: invalid type: string \"14\", "
         "expected u32"},
        {"docs_cli_status", "{}", "требуется вход в Kelno"},
    };
    for (const auto& c : cases) {
        auto r = dispatch_once(app, c.name, c.payload);
        ASSERT_TRUE(r.found) << c.name;
        EXPECT_EQ(error_of(r), c.error) << c.name << " " << c.payload;
    }
}

TEST(BuiltinCommands, BytesPayloadIsRefusedPerKey) {
    App app;
    Captured out;
    auto inv = call("rag_ask", "", out);
    inv.bytes_payload = true;
    // Tasks run inline here, so the answer is present as soon as dispatch returns.
    ASSERT_TRUE(dispatch_command(app, std::move(inv), [](std::function<void()> t) { t(); }));
    ASSERT_EQ(out.answers.size(), 1u);
    // A bytes payload is refused by naming the first required key, before any value is read.
    EXPECT_EQ(out.answers[0].second.error(),
              "command rag_ask expected a value for key text but the IPC call used a bytes payload");
}

TEST(BuiltinCommands, RagAskAnswersNullAndAsksTheMainWindow) {
    App app;
    RecordingSink sink;
    app.events = &sink;
    // The question goes to the window "main" as a JSON string with its quotes escaped, and the
    // command itself answers null.
    auto r = dispatch_once(app, "rag_ask", R"({"text": "что такое \"RAG\"?"})");
    ASSERT_TRUE(r.answer && *r.answer);
    EXPECT_EQ(**r.answer, "null");
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(std::get<0>(sink.events[0]), "rag:ask");
    EXPECT_EQ(std::get<1>(sink.events[0]), R"("что такое \"RAG\"?")");
    EXPECT_EQ(std::get<2>(sink.events[0]), "main");
}

TEST(BuiltinCommands, BenchRequestObjectAndArrayForm) {
    // The object form ignores unknown keys such as "extra" and fills missing fields with defaults.
    auto only_path =
        json::read_value(*json::parse(R"({"path": "m.gguf", "extra": 1})"), bench::bench_request_record());
    ASSERT_TRUE(only_path) << only_path.error();
    EXPECT_EQ(only_path->path, "m.gguf");

    // The array form is positional (path, threads, n_cpu_moe, ngl); reps is left out and keeps its
    // default of 3.
    auto arr =
        json::read_value(*json::parse(R"(["m.gguf", [4, 8], [2], 99])"), bench::bench_request_record());
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->threads, (std::vector<std::uint32_t>{4, 8}));
    EXPECT_EQ(arr->n_cpu_moe, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(arr->ngl, 99u);
    EXPECT_EQ(arr->reps, 3u);
}

}  // namespace
}  // namespace kelno
