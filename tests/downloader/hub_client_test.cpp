/*
 * Tests the hub client against a fake hub: repository listing, file lookup, error-text truncation
 * and the wording of network failures. fetch_repo_tree asks for a recursive tree of the main
 * branch and, through a separate address, the licence. The listing can be turned into JSON with
 * repo_files_json and searched with find_repo_file. Failure messages carry the requested address
 * and a cause, and connection failures add the shared network hint.
 */
#include "downloader/hub_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/digest.hpp"
#include "support.hpp"

namespace kelno::downloader {
namespace {

using test::Hub;
using test::kRepo;

TEST(RepoTree, ListsFilesWithTheirDigestOrSizeAndTheLicence) {
    Hub hub;
    ASSERT_TRUE(hub.up());
    auto tree = fetch_repo_tree(kRepo, hub.access());
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(tree->repo, kRepo);
    EXPECT_EQ(tree->license, "apache-2.0");

    // The directory entry is dropped; the rest keep the hub's order.
    const auto listed = nlohmann::ordered_json::parse(repo_files_json(*tree));
    ASSERT_GE(listed.size(), 3u);
    // Files without a digest show sha256 as an empty string. config.json reports size 0.
    EXPECT_EQ(listed[0], nlohmann::ordered_json::parse(R"({"path":"README.md","size":12,"sha256":""})"));
    EXPECT_EQ(listed[1], nlohmann::ordered_json::parse(R"({"path":"config.json","size":0,"sha256":""})"));
    for (std::size_t i = 2; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i]["size"], 1000) << listed[i];  // the large file's size, not the pointer's
        EXPECT_EQ(listed[i]["sha256"].get<std::string>().size(), 64u) << listed[i];
    }
    const auto model = find_repo_file(*tree, "model-Q4_K_M.gguf");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->sha256, sha256_hex(hub.content("model-Q4_K_M.gguf")));
}

TEST(RepoTree, FailuresNameTheAddressAndTheCause) {
    Hub hub;
    ASSERT_TRUE(hub.up());
    auto url = [&](const std::string& repo) {
        // Rebuilds the listing address, so expected error texts can be compared whole.
        return hub.base() + "/api/models/" + repo + "/tree/main?recursive=true";
    };
    struct Case {
        std::string repo, expected;
    };
    const Case cases[] = {
        // The body is cut to 200 characters.
        {"kelno-test/missing", url("kelno-test/missing") + " ответил 404 Not Found: Repository not found: " +
                                   std::string(200 - 22, 'x') + "…"},
        {"kelno-test/dirs-only", "репозиторий kelno-test/dirs-only пуст или не найден"},
        {"kelno-test/broken", "не удалось разобрать ответ " + url("kelno-test/broken") +
                                  ": trailing characters at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto r = fetch_repo_tree(c.repo, hub.access());
        ASSERT_FALSE(r) << c.repo;
        EXPECT_EQ(r.error(), c.expected);
    }
    // A listing that failed asks for no licence.
    EXPECT_EQ(hub.requests("/api/models/kelno-test/missing").size(), 1u);
}

TEST(RepoTree, AnUnreachableHubIsWordedWithTheHintAndALostLicenceIsOnlyUnnamed) {
    Hub hub;
    ASSERT_TRUE(hub.up());
    {
        // Port 9 on loopback: nobody listens.
        test::ScopedEnv nowhere("KELNO_HF_ENDPOINT", "http://127.0.0.1:9");
        // The listing address is built on the KELNO_HF_ENDPOINT base, and the failure is worded as
        // a failed connection plus the hint.
        auto r = fetch_repo_tree(kRepo, hub.access());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  "http://127.0.0.1:9/api/models/kelno-test/tiny-GGUF/tree/main?recursive=true: "
                  "не удалось подключиться" +
                      test::network_hint());
    }
    // The listing still succeeds when only the licence address is dead. The licence then gets a
    // placeholder value instead of failing the whole tree.
    HubAccess lost;
    lost.licence_base = "http://127.0.0.1:9";
    auto tree = fetch_repo_tree(kRepo, lost);
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(tree->license, "не указана");
}

// An exact path wins even though sub/model.gguf also ends with "model.gguf". Otherwise a single
// path ending with the name is chosen, without needing a '/' boundary, as m-Q4_K_M.gguf shows. Two
// matches list both full paths in the error, and none gives a not-found error.
TEST(FindRepoFile, ExactPathFirstThenTheOneEndingWithTheName) {
    RepoTree tree{"o/r",
                  "",
                  {{"model.gguf", "a", 1},
                   {"sub/model.gguf", "b", 2},
                   {"x/m-Q4_K_M.gguf", "c", 3},
                   {"a/dup.gguf", "d", 4},
                   {"b/dup.gguf", "e", 5}}};
    struct Case {
        std::string name, expected;  // the chosen path, or the error
    };
    const Case cases[] = {
        {"model.gguf", "model.gguf"},
        {"Q4_K_M.gguf", "x/m-Q4_K_M.gguf"},
        {"b/dup.gguf", "b/dup.gguf"},
        {"dup.gguf", "имя dup.gguf подходит к 2 файлам в o/r, укажите полное: a/dup.gguf, b/dup.gguf"},
        {"none.gguf", "в репозитории o/r нет файла none.gguf"},
    };
    for (const auto& c : cases) {
        auto r = find_repo_file(tree, c.name);
        EXPECT_EQ(r ? r->path : r.error(), c.expected) << c.name;
    }
}

TEST(TruncateErrorText, CountsCharactersNotBytes) {
    const std::string cyr200 = [] {
        // Each "ж" is two bytes in UTF-8, so 200 characters are 400 bytes; the limit must count
        // characters.
        std::string s;
        for (int i = 0; i < 200; ++i) s += "ж";
        return s;
    }();
    EXPECT_EQ(truncate_error_text(cyr200, 200), cyr200);
    // One character over the limit keeps the first 200 and adds the ellipsis.
    EXPECT_EQ(truncate_error_text(cyr200 + "ы", 200), cyr200 + "…");
    EXPECT_EQ(truncate_error_text("", 0), "");
    // A limit of zero keeps nothing, but non-empty text still gets the ellipsis, while empty text
    // stays empty.
    EXPECT_EQ(truncate_error_text("ab", 0), "…");
}

TEST(ClassifyDownloadError, ShortReasonThenTheHint) {
    struct Case {
        std::string failure, reason;
    };
    // Timeouts, failed connects, unresolved hosts and too many redirects get short wording. Any
    // other failure, such as a certificate error, passes through as given. Each reason follows the
    // context and is followed by the network hint.
    const Case cases[] = {
        {"Operation timed out after 120000 milliseconds", "нет ответа вовремя"},
        {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
         "не удалось подключиться"},
        {"Could not resolve host: hub.invalid", "не удалось подключиться"},
        {"Maximum (10) redirects followed", "сервер перенаправил запрос, куда мы не знаем"},
        {"SSL certificate problem: self-signed certificate",
         "SSL certificate problem: self-signed certificate"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_download_error("при скачивании", c.failure),
                  "при скачивании: " + c.reason + test::network_hint());
    }
}

}  // namespace
}  // namespace kelno::downloader
