/*
 * Exercises download_file directly against a fake hub. It covers fresh and resumed transfers,
 * progress pacing, retries on a busy server, digest and length failures, cancellation, a second
 * download of one file while the first runs, files already on disk, and names refused before any
 * write. SetUp lists the test repository once. run() wraps download_file with a progress callback
 * that records each event's JSON and arrival time, and with a sleep hook that records the
 * requested waits instead of waiting. states() folds the recorded events into their run of
 * distinct states.
 */
#include "downloader/download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "foundation/digest.hpp"
#include "support.hpp"
#include "support/files.hpp"

namespace kelno::downloader {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::Hub;
using test::kRepo;

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hub_.up());
        auto tree = fetch_repo_tree(kRepo, hub_.access());
        ASSERT_TRUE(tree) << tree.error();
        tree_ = *tree;
        folder_ = dir_.path() / "models";
    }

    // A missing name fails the current test but returns an empty RepoFile, so the caller can go
    // on.
    RepoFile file(const std::string& name) {
        auto f = find_repo_file(tree_, name);
        EXPECT_TRUE(f) << f.error();
        return f ? *f : RepoFile{};
    }

    // Given a caller's stop_source, the callback requests a stop at the first downloading event,
    // which cuts the transfer mid-stream. Without one, a local source that is never stopped is
    // used.
    Result<fs::path> run(const RepoFile& f, std::stop_source* cancel = nullptr) {
        std::stop_source own;
        DownloadOptions options{
            .hub = hub_.access(),
            .sleep = [this](std::chrono::seconds s, std::stop_token) { waits_.push_back(s.count()); }};
        auto progress = [&](const DownloadProgress& p) {
            events_.push_back(Json::parse(download_progress_json(p)));
            times_.push_back(std::chrono::steady_clock::now());
            if (cancel && p.state == DownloadProgress::State::Downloading) cancel->request_stop();
        };
        return download_file(folder_, kRepo, f, progress, (cancel ? *cancel : own).get_token(), options);
    }

    // Repeated states fold together, e.g. looking, downloading, downloading, verifying, done gives
    // four entries.
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const auto& e : events_) {
            if (out.empty() || out.back() != e["state"]) out.push_back(e["state"]);
        }
        return out;
    }

    // The .part file next to the final name is what download_file resumes from.
    void write_part(const std::string& name, const std::string& bytes) {
        fs::create_directories(folder_);
        kelno::test::write_file(folder_ / (name + ".part"), bytes);
    }

    Hub hub_;
    test::TempDir dir_;
    fs::path folder_;
    RepoTree tree_;
    std::vector<Json> events_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    std::vector<long> waits_;
};

TEST_F(Download, AFreshFileIsStreamedVerifiedAndNamedInTheFolderItself) {
    // A file from a sub-folder of the repository lands directly in the folder;
    // a digest listed in upper case still matches.
    for (const std::string path : {"model-Q4_K_M.gguf", "sub/model-Q8_0.gguf", "UPPER.gguf"}) {
        events_.clear();
        const std::string name = fs::path(path).filename().string();
        auto got = run(file(path));
        ASSERT_TRUE(got) << path << ": " << got.error();
        EXPECT_EQ(*got, folder_ / name);
        EXPECT_EQ(kelno::test::read_file(*got), hub_.content(path));
        EXPECT_FALSE(fs::exists(folder_ / (name + ".part")));
        EXPECT_EQ(states(), (std::vector<std::string>{"looking", "downloading", "verifying", "done"}));
        EXPECT_EQ(events_.front(),
                  Json({{"state", "looking"}, {"repo", kRepo}, {"file", name}, {"size", 1000}}));
        EXPECT_EQ(events_.back(),
                  Json({{"state", "done"}, {"path", (folder_ / name).string()}, {"size", 1000}}));
        // The last two events are verifying and done, so the third from the end is the final
        // downloading report, which must cover all 1000 bytes.
        const Json& last_progress = events_[events_.size() - 3];
        EXPECT_EQ(last_progress["downloaded"], 1000);
        EXPECT_EQ(last_progress["total"], 1000);
        // A fresh download sends no Range header, which the hub records as an empty string.
        EXPECT_TRUE(hub_.requests("/" + std::string(kRepo) + "/resolve/main/" + path).front()["range"] == "");
    }
}

TEST_F(Download, ProgressComesAtMostEveryQuarterSecondAndEndsAtTheWholeFile) {
    auto got = run(file("slow.gguf"));
    ASSERT_TRUE(got) << got.error();
    std::vector<std::size_t> downloading;
    for (std::size_t i = 0; i < events_.size(); ++i) {
        if (events_[i]["state"] == "downloading") downloading.push_back(i);
    }
    ASSERT_GE(downloading.size(), 2u);
    // The loop skips the last pair, so only the final report at 1000 bytes may come sooner than
    // 250 ms after the one before. Every other report must be both later and further along.
    for (std::size_t k = 1; k + 1 < downloading.size(); ++k) {
        EXPECT_GE(times_[downloading[k]] - times_[downloading[k - 1]], std::chrono::milliseconds(250));
        EXPECT_GT(events_[downloading[k]]["downloaded"], events_[downloading[k - 1]]["downloaded"]);
    }
    EXPECT_EQ(events_[downloading.back()]["downloaded"], 1000);
    // Even the first downloading report carries a positive speed.
    EXPECT_GT(events_[downloading.front()]["mib_per_s"].get<double>(), 0.0);
}

TEST_F(Download, APartFileIsResumedWithRangeAndARangeIgnoredRestartsClean) {
    const std::string content = hub_.content("norange.gguf");
    // This hub ignores Range and sends the whole file: the old bytes go.
    write_part("norange.gguf", std::string(100, 'z'));
    auto got = run(file("norange.gguf"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(kelno::test::read_file(*got), content);
    // The request still asked from byte 100. Because the whole body came back, total stays 1000
    // rather than 900 and the 'z' bytes are gone.
    EXPECT_EQ(hub_.requests("/" + std::string(kRepo) + "/resolve/main/norange.gguf").back()["range"],
              "bytes=100-");
    for (const auto& e : events_) {
        if (e["state"] == "downloading") {
            EXPECT_EQ(e["total"], 1000);
        }
    }
}

// Six requests with waits of 1 to 5 seconds between them, and no wait after the last one. The
// error names the file's address, the status and the body.
TEST_F(Download, AServerThatStaysBusyIsAskedSixTimesAndThePartStays) {
    write_part("busy.gguf", std::string(100, 'b'));
    auto got = run(file("busy.gguf"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              "сервер " + hub_.file_url("busy.gguf") + " ответил 503 Service Unavailable: занято");
    EXPECT_EQ(waits_, (std::vector<long>{1, 2, 3, 4, 5}));
    EXPECT_EQ(hub_.requests("/" + std::string(kRepo) + "/resolve/main/busy.gguf").size(), 6u);
    // A busy failure leaves the part exactly as it was, so a later attempt can still resume.
    EXPECT_EQ(kelno::test::read_file(folder_ / "busy.gguf.part"), std::string(100, 'b'));
}

TEST_F(Download, AWrongDigestOrAShortTransferRemovesThePart) {
    auto wrong = run(file("wrong.gguf"));
    ASSERT_FALSE(wrong);
    // On a digest mismatch the error shows the expected and received digests, and neither the part
    // nor a final file is left.
    EXPECT_EQ(wrong.error(), "сводка не совпала.\n  ожидалось " + file("wrong.gguf").sha256 +
                                 "\n  получено   " + sha256_hex(hub_.content("wrong.gguf")));
    EXPECT_FALSE(fs::exists(folder_ / "wrong.gguf.part"));
    EXPECT_FALSE(fs::exists(folder_ / "wrong.gguf"));

    // The first answer breaks off one byte short; the resume from there is
    // refused (416, no wait), and the whole file, sent again, is one byte short.
    events_.clear();
    auto shortened = run(file("short.gguf"));
    ASSERT_FALSE(shortened);
    EXPECT_EQ(shortened.error(), "скачано 999 байт, ожидалось 1000. Файл удалён, попробуйте ещё раз");
    EXPECT_EQ(waits_, (std::vector<long>{1}));
    const auto asked = hub_.requests("/" + std::string(kRepo) + "/resolve/main/short.gguf");
    ASSERT_EQ(asked.size(), 3u);
    // The second request resumes from byte 999, the length the broken first answer left in the
    // part. The third asks for the whole file again.
    EXPECT_EQ(asked[1]["range"], "bytes=999-");
    EXPECT_EQ(asked[2]["range"], "");
    // The run ends in verifying with the 999 bytes actually held; no done follows.
    EXPECT_EQ(events_.back(), Json({{"state", "verifying"}, {"size", 999}}));
    EXPECT_FALSE(fs::exists(folder_ / "short.gguf.part"));
}

TEST_F(Download, ACancelKeepsTheBytesReceived) {
    std::stop_source cancel;
    auto got = run(file("slow.gguf"), &cancel);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "загрузка отменена пользователем");
    // The part keeps what arrived before the stop: more than nothing, less than the whole file.
    const auto kept = fs::file_size(folder_ / "slow.gguf.part");
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 1000u);
    EXPECT_FALSE(fs::exists(folder_ / "slow.gguf"));

    // Raised before the start: nothing is asked.
    const auto before = hub_.requests("/" + std::string(kRepo) + "/resolve/main/").size();
    // The same source is already stopped, so this run fails with the cancel error, and the count
    // of requests under the repository's resolve path stays the same.
    auto again = run(file("model-Q4_K_M.gguf"), &cancel);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "загрузка отменена пользователем");
    EXPECT_EQ(hub_.requests("/" + std::string(kRepo) + "/resolve/main/").size(), before);
}

TEST_F(Download, ASecondDownloadOfTheSameFileIsRefusedWhileTheFirstRuns) {
    const RepoFile slow = file("slow.gguf");
    std::optional<std::string> second;
    auto progress = [&](const DownloadProgress& p) {
        // The nested call runs once, from inside the first download's progress callback, while
        // that download is still streaming.
        if (p.state != DownloadProgress::State::Downloading || second) return;
        auto r = download_file(
            folder_, kRepo, slow, [](const DownloadProgress&) {}, std::stop_token{});
        second = r ? r->string() : r.error();
    };
    auto first = download_file(folder_, kRepo, slow, progress, std::stop_token{});
    ASSERT_TRUE(first) << first.error();
    // The nested call is refused with an error naming the file, and the first download still
    // finishes with the full content.
    EXPECT_EQ(second, "файл slow.gguf уже скачивается");
    EXPECT_EQ(kelno::test::read_file(*first), hub_.content("slow.gguf"));
}

TEST_F(Download, AFileOrPartAlreadyCompleteNeedsNoRequest) {
    const std::string content = hub_.content("model-Q4_K_M.gguf");
    const auto before = hub_.requests("/" + std::string(kRepo) + "/resolve/main/").size();

    // A part that already holds the whole file goes straight to verifying, with no downloading
    // stage.
    write_part("model-Q4_K_M.gguf", content);
    auto from_part = run(file("model-Q4_K_M.gguf"));
    ASSERT_TRUE(from_part) << from_part.error();
    EXPECT_EQ(states(), (std::vector<std::string>{"looking", "verifying", "done"}));

    // Now the finished file is there: not even hashed again.
    events_.clear();
    // These 1000 'q' bytes have the right size but not the hub's content. They are still returned
    // as done with no verifying stage, so an existing final file is not checked against the
    // digest.
    kelno::test::write_file(folder_ / "model-Q4_K_M.gguf", std::string(1000, 'q'));
    auto present = run(file("model-Q4_K_M.gguf"));
    ASSERT_TRUE(present) << present.error();
    EXPECT_EQ(states(), (std::vector<std::string>{"looking", "done"}));
    EXPECT_EQ(hub_.requests("/" + std::string(kRepo) + "/resolve/main/").size(), before);
}

TEST_F(Download, FilesWithoutADigestOrWithoutAFileNameAreRefusedBeforeAnyWrite) {
    // README.md is listed without a digest, so it is refused before anything is fetched or
    // written.
    auto readme = run(file("README.md"));
    ASSERT_FALSE(readme);
    EXPECT_EQ(readme.error(), "у файла README.md нет сводки в репозитории, проверить будет нечем");

    auto hostile = fetch_repo_tree("kelno-test/hostile-GGUF", hub_.access());
    ASSERT_TRUE(hostile) << hostile.error();
    // Every file in the hostile repository has a path that must be refused as a file name.
    for (const RepoFile& f : hostile->files) {
        auto got = run(f);
        ASSERT_FALSE(got) << f.path;
        EXPECT_EQ(got.error(), "недопустимое имя файла в репозитории: " + f.path);
    }
    // The temporary folder stays empty; not even the models folder is created.
    EXPECT_TRUE(fs::is_empty(dir_.path()));
}

}  // namespace
}  // namespace kelno::downloader
