/*
 * Drives the downloader's commands through the app against a fake hub. It checks that they need a
 * signed-in account, that a resumed download reports its stages and records the file's digest, and
 * that cancelling or signing out stops a running download. The fixture writes a recipe catalogue
 * into a temporary data root and points models at a folder through KELNO_MODELS_DIR. It also
 * routes app events into ProgressLog, whose lock and condition variable let the test thread wait
 * for states posted from the download thread. TestSession begins and ends sign-ins on the same
 * app.
 */
#include "downloader/download_commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "core/events.hpp"
#include "foundation/digest.hpp"
#include "model_hashes/hash_store.hpp"
#include "support.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::downloader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::Hub;
using test::kRepo;

// Keeps each emitted event with its payload parsed as JSON. emit can run on the download's thread,
// so every access holds the mutex.
class ProgressLog final : public EventSink {
public:
    void emit(std::string_view event, std::string payload, std::optional<std::string>) override {
        std::lock_guard lock(mu_);
        events_.push_back({std::string(event), Json::parse(payload)});
        // Wakes any wait_for_state caller so it rescans the log with the new event.
        cv_.notify_all();
    }
    // Returns a copy, so the caller can iterate without the lock while new events keep arriving.
    std::vector<std::pair<std::string, Json>> all() {
        std::lock_guard lock(mu_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        events_.clear();
    }
    // True once any recorded event has the given state, or false after ten seconds without one.
    // Events from before the call count too, which is why the cancel test clears the log before
    // each round.
    bool wait_for_state(const std::string& state) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] {
            for (const auto& e : events_)
                if (e.second["state"] == state) return true;
            return false;
        });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, Json>> events_;
};

// Every tier's language model is the fake hub's test repository.
constexpr const char* kCatalog =
    R"({"llama_cpp": {"repo": "ggml-org/llama.cpp", "release": "b1", "asset_windows": "w.zip",
        "asset_cudart": "c.zip", "license": "MIT"}, "profiles": {
        "T1": {"tier": "T1", "llm": "kelno-test/tiny-GGUF", "recipes": []},
        "T2": {"tier": "T2", "llm": "kelno-test/tiny-GGUF", "recipes": []},
        "T3": {"tier": "T3", "llm": "kelno-test/tiny-GGUF", "recipes": []},
        "T4": {"tier": "T4", "llm": "kelno-test/tiny-GGUF", "recipes": []},
        "T5": {"tier": "T5", "llm": "kelno-test/tiny-GGUF", "recipes": []}}})";

class DownloadCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appdata_.open("kelno-dl"));
        ASSERT_TRUE(hub_.up());
        // The catalogue must exist before a download without a repository, which falls back to the
        // model listed for the account's tier.
        kelno::test::write_file(appdata_.root() / "recipes.json", kCatalog);
        // The app only points at the log. log_ is declared before app_, so it outlives it.
        app_.events = &log_;
        models_ = appdata_.root() / "models";
        models_env_.emplace("KELNO_MODELS_DIR", models_.string());
    }

    // The account is read first, so a missing sign-in comes back as a failed result. The no-op
    // sleep makes any waits between attempts cost no time.
    CommandResult download(const std::string& file, std::optional<std::string> repo = std::nullopt) {
        auto account = app_.account();
        if (!account) return fail(account.error());
        DownloadOptions options;
        options.hub = hub_.access();
        options.sleep = [](std::chrono::seconds, std::stop_token) {};
        return download_model(app_, *account, file, repo, options);
    }

    kelno::test::TempAppdata appdata_;
    Hub hub_;
    ProgressLog log_;
    App app_;
    // Built from app_, so it has to be declared after it.
    kelno::test::TestSession session_{app_};
    fs::path models_;
    std::optional<kelno::test::ScopedEnv> models_env_;
};

TEST_F(DownloadCommands, EveryCommandAsksForTheLoginFirst) {
    // All three commands refuse before anyone signs in, even with well-formed arguments.
    for (const char* name : {"repo_files", "download_model", "cancel_download"}) {
        EXPECT_EQ(
            kelno::test::error_text(name, kelno::test::run_command(downloader_command_entries(), app_, name,
                                                                   R"({"repo": "o/r", "file": "f"})")),
            "требуется вход в Kelno");
    }
    ASSERT_TRUE(session_.begin("u1"));
    // Nothing to cancel is no error.
    EXPECT_EQ(
        kelno::test::answer_text("cancel_download", kelno::test::run_command(downloader_command_entries(),
                                                                             app_, "cancel_download")),
        "null");
    // The two commands that take repository work are registered as Async.
    for (const char* name : {"repo_files", "download_model"}) {
        ASSERT_NE(commands::find(name), nullptr);
        EXPECT_EQ(commands::find(name)->kind, commands::Kind::Async) << name;
    }
}

TEST_F(DownloadCommands, AResumedDownloadReportsItsStagesAndRecordsTheHubDigest) {
    ASSERT_TRUE(session_.begin("u1"));
    const std::string content = hub_.content("model-Q4_K_M.gguf");
    fs::create_directories(models_);
    // The part holds the true first 100 bytes of the file, so resuming from it can still end with
    // a matching digest.
    kelno::test::write_file(models_ / "model-Q4_K_M.gguf.part", content.substr(0, 100));

    // No repository given: the catalogue's model of the account's tier.
    auto answer = download("model-Q4_K_M.gguf");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(Json::parse(*answer), (models_ / "model-Q4_K_M.gguf").string());
    EXPECT_EQ(kelno::test::read_file(models_ / "model-Q4_K_M.gguf"), content);
    // The last request for the file resumes from byte 100, the size of the part.
    EXPECT_EQ(hub_.requests("/kelno-test/tiny-GGUF/resolve/main/model-Q4_K_M.gguf").back()["range"],
              "bytes=100-");

    std::vector<std::string> stages;
    for (const auto& [event, payload] : log_.all()) {
        EXPECT_EQ(event, "download:progress");
        // Consecutive events with the same state fold into one stage, so many downloading reports
        // count once.
        if (stages.empty() || stages.back() != payload["state"]) stages.push_back(payload["state"]);
        if (payload["state"] == "downloading") {
            // downloaded includes the bytes already in the part, so it stays above 100, while
            // total is the whole 1000-byte file.
            EXPECT_GT(payload["downloaded"], 100);
            EXPECT_EQ(payload["total"], 1000);
        }
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"looking", "downloading", "verifying", "done"}));

    // After success the digest is stored in the data root's model hash store, together with the
    // size and the source repository.
    const auto recorded = model_hashes::lookup_model_hash(appdata_.root(), "model-Q4_K_M.gguf");
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->sha256, sha256_hex(content));
    EXPECT_EQ(recorded->size_bytes, 1000u);
    EXPECT_EQ(recorded->source, kRepo);
}

TEST_F(DownloadCommands, CancelAndLogoutEndTheDownloadAndKeepThePart) {
    // The same flow runs twice: once stopped by the cancel command and once by ending the session.
    for (const bool logout : {false, true}) {
        ASSERT_TRUE(session_.begin("u1"));
        log_.clear();
        // slow.gguf keeps the transfer running on another thread long enough for the test to act
        // while bytes are flowing.
        auto running = std::async(std::launch::async, [&] { return download("slow.gguf", kRepo); });
        ASSERT_TRUE(log_.wait_for_state("downloading"));
        if (logout) {
            session_.end();
        } else {
            EXPECT_EQ(kelno::test::answer_text(
                          "cancel_download",
                          kelno::test::run_command(downloader_command_entries(), app_, "cancel_download")),
                      "null");
        }
        auto answer = running.get();
        // Both ways of stopping end in the same cancel error.
        EXPECT_EQ(kelno::test::error_or_answer(answer), "загрузка отменена пользователем") << logout;
        // The part keeps what arrived, so a later download can resume, and no final file is made.
        EXPECT_TRUE(fs::exists(models_ / "slow.gguf.part")) << logout;
        EXPECT_FALSE(fs::exists(models_ / "slow.gguf")) << logout;
        // Ends the cancel round's session and removes the part, so the next round starts from zero
        // instead of resuming.
        session_.end();
        fs::remove(models_ / "slow.gguf.part");
    }
}

}  // namespace
}  // namespace kelno::downloader
