/*
 * Checks the hub search side of the downloader: encode_search_query and model_family on their own,
 * then the search_models and download_hosts commands run through the command table against the
 * fake hub. The HubSearch fixture opens a temporary app data folder, starts the fake hub (whose
 * constructor points KELNO_HF_ENDPOINT at it) and builds an App whose TestSession signs in when a
 * test calls begin. The command tests compare the answer or error text, and read the hub's own log
 * of request targets to prove which requests were made, or that none were. The order checked is:
 * arguments first, then the sign-in, then the hub.
 */
#include "downloader/hub_search.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "support.hpp"
#include "support/command_call.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::downloader {
namespace {

using test::Hub;
using test::ScopedEnv;

// Letters, digits, '-', '.' and '_' pass through; everything else, '~' included, becomes '%' and
// two capital hex digits per UTF-8 byte, so the two-byte "ж" gives two escapes.
TEST(SearchQuery, KeepsUnreservedCharactersAndEncodesTheRestByteByByte) {
    struct Case {
        const char* text;
        const char* encoded;
    };
    const Case cases[] = {
        {"Qwen3.5-9B_q4", "Qwen3.5-9B_q4"},
        {"qwen 9b", "qwen%209b"},
        {"a+b", "a%2Bb"},
        {"~/x", "%7E%2Fx"},
        {"ж", "%D0%B6"},
        {"Квен 3", "%D0%9A%D0%B2%D0%B5%D0%BD%203"},
        {"a%&=?#", "a%25%26%3D%3F%23"},
    };
    // Streaming the input into the failure message names the case that broke.
    for (const auto& c : cases) EXPECT_EQ(encode_search_query(c.text), c.encoded) << c.text;
}

// Worked example: "Meta-Llama-3.1-8B-Instruct-GGUF" loses "-GGUF" and is then cut before its
// second '-', giving "Meta-Llama". A name with at most one dash, such as "Qwen3.5-9B", stays
// whole.
TEST(SearchFamily, IsTheNameWithoutTheCapitalGgufEndingUpToItsSecondDash) {
    struct Case {
        const char* repo;
        const char* family;
    };
    const Case cases[] = {
        {"unsloth/Qwen3.5-9B-GGUF", "Qwen3.5-9B"},
        {"bartowski/Meta-Llama-3.1-8B-Instruct-GGUF", "Meta-Llama"},
        {"owner/Tiny-GGUF", "Tiny"},
        {"owner/tiny-gguf", "tiny-gguf"},  // only the capital ending is dropped
        {"owner/Phi", "Phi"},
        {"Mistral-7B-v0.1-GGUF", "Mistral-7B"},  // no owner
        {"a/b/Deep-Seek-R1", "Deep-Seek"},       // after the last "/"
    };
    for (const auto& c : cases) EXPECT_EQ(model_family(c.repo), c.family) << c.repo;
}

// Members are built in declaration order, and session_ takes a reference to app_, so app_ has to
// stay declared before it.
class HubSearch : public ::testing::Test {
protected:
    void SetUp() override {
        // The app data folder must exist before any command runs; ASSERT stops the test if it
        // cannot be made.
        ASSERT_TRUE(appdata_.open("kelno-search"));
        // up() is false when the fake hub program got no port, and nothing after it could pass.
        ASSERT_TRUE(hub_.up());
    }

    // The default "{}" is a payload with no keys, which the missing-key case relies on.
    CommandResult call(const char* name, std::string payload = "{}") {
        return kelno::test::run_command(hub_search_command_entries(), app_, name, std::move(payload));
    }
    // Building the payload with nlohmann::json escapes quotes and control characters in the query,
    // so odd queries still reach the command as valid JSON.
    CommandResult search(const std::string& query) {
        nlohmann::json payload{{"query", query}};
        return call("search_models", payload.dump());
    }
    // `mode` is a path prefix that selects a behaviour of the fake hub; the URL is built the same
    // way the command reports it in its errors.
    std::string meta_url(const std::string& mode) const {
        return hub_.base() + mode + "/.well-known/meta.json";
    }

    kelno::test::TempAppdata appdata_;
    Hub hub_;
    App app_;
    kelno::test::TestSession session_{app_};
};

TEST_F(HubSearch, BothCommandsReadTheirArgumentsThenAskForTheLogin) {
    // No session exists yet, so this proves the missing key is reported before the sign-in check.
    EXPECT_EQ(kelno::test::error_text("search_models", call("search_models")),
              "command search_models missing required key query");
    EXPECT_EQ(kelno::test::error_text("search_models", search("qwen")), "требуется вход в Kelno");
    EXPECT_EQ(kelno::test::error_text("download_hosts", call("download_hosts")), "требуется вход в Kelno");
    // The prefix "/" matches every target, so this asserts the hub saw no request at all.
    EXPECT_TRUE(hub_.requests("/").empty());
    for (const char* name : {"search_models", "download_hosts"}) {
        // Both commands must be registered; dereferencing a null entry on the next line would
        // crash the test binary.
        ASSERT_NE(commands::find(name), nullptr);
        EXPECT_EQ(commands::find(name)->kind, commands::Kind::Async) << name;
    }
}

TEST_F(HubSearch, AQueryShorterThanTwoBytesAsksNothingAndALongerOneIsSentEncoded) {
    ASSERT_TRUE(session_.begin("u1"));
    for (const char* query : {"", "   ", "q", " q\t", "\u00a0x\u00a0"}) {
        EXPECT_EQ(kelno::test::answer_text("search_models", search(query)), "[]") << '"' << query << '"';
    }
    // The short queries must not have reached the hub at all.
    EXPECT_TRUE(hub_.requests("/").empty());

    struct Case {
        const char* query;
        const char* search;  // as the hub receives it
    };
    const Case cases[] = {
        {"ж", "%D0%B6"},  // one letter, two bytes
        {"  qwen 9b  ", "qwen%209b"},
        {"c++ ~x/y", "c%2B%2B%20%7Ex%2Fy"},
    };
    for (const auto& c : cases) {
        // A longer query gives a successful result, checked through the result's bool conversion
        // before the request log is read.
        ASSERT_TRUE(search(c.query)) << c.query;
        // The log keeps every earlier search as well, so the last matching entry is the one this
        // case made.
        const auto seen = hub_.requests("/api/models");
        ASSERT_FALSE(seen.empty()) << c.query;
        // Besides the encoded query, each search asks for GGUF repositories by downloads,
        // descending, at most 12.
        EXPECT_EQ(seen.back()["target"], std::string("/api/models?search=") + c.search +
                                             "&filter=gguf&sort=downloads&direction=-1&limit=12");
    }
}

// Each row is the repository, its model_family and its download count; the fake hub answers the
// "nulls" query with one item whose count is null and one with no count, and both come back as 0.
TEST_F(HubSearch, RowsKeepTheHubsOrderAndCountMissingDownloadsAsZero) {
    ASSERT_TRUE(session_.begin("u1"));
    struct Case {
        const char* query;
        const char* rows;
    };
    const Case cases[] = {
        // Two repositories of one family stay two rows, in the hub's order.
        {"qwen",
         R"([{"repo":"unsloth/Qwen3.5-9B-GGUF","family":"Qwen3.5-9B","downloads":90210},)"
         R"({"repo":"bartowski/Meta-Llama-3.1-8B-Instruct-GGUF","family":"Meta-Llama","downloads":4242},)"
         R"({"repo":"lmstudio-community/Qwen3.5-9B-GGUF","family":"Qwen3.5-9B","downloads":17}])"},
        {"nulls", R"([{"repo":"kelno-test/Null-Count-GGUF","family":"Null-Count","downloads":0},)"
                  R"({"repo":"kelno-test/No-Count-GGUF","family":"No-Count","downloads":0}])"},
    };
    // The query doubles as the label in any failure message.
    for (const auto& c : cases) EXPECT_EQ(kelno::test::answer_text(c.query, search(c.query)), c.rows);
}

// The expected text is the status line, then the body cut to 160 characters and an ellipsis; the
// body starts with the 16-character "Internal Error: ", so 160 - 16 = 144 'x' characters remain
// before the "…".
TEST_F(HubSearch, AnUnreadableAnswerOrAFailingStatusFailsTheSearch) {
    ASSERT_TRUE(session_.begin("u1"));
    // The body is cut to 160 characters.
    EXPECT_EQ(
        kelno::test::error_text("fail", search("fail")),
        "поиск не удался: 500 Internal Server Error: Internal Error: " + std::string(160 - 16, 'x') + "…");
    // One item without "id" spoils the whole answer.
    const std::string unread = kelno::test::error_text("noid", search("noid"));
    // Only the start is compared, since the rest of the parser's message (column and context) is
    // not fixed by this test.
    EXPECT_TRUE(unread.starts_with("ответ поиска не разобран: missing field `id` at line 1")) << unread;
}

// The fake meta file's three lists collapse into four hosts, each listed once and in byte order.
TEST_F(HubSearch, DownloadHostsMergesTheThreeListsSortedOnce) {
    ASSERT_TRUE(session_.begin("u1"));
    EXPECT_EQ(kelno::test::answer_text("download_hosts", call("download_hosts")),
              R"(["cdn-lfs.hf.co","cdn-lfs.huggingface.co","hf.co","huggingface.co"])");
}

// Both error cases come from parsing the body, so a 500 response is still read as JSON and fails
// on the first field it lacks.
TEST_F(HubSearch, DownloadHostsReadsTheBodyWhateverTheStatus) {
    ASSERT_TRUE(session_.begin("u1"));
    struct Case {
        std::string mode, expected;
    };
    const Case cases[] = {
        {"/no-lfs", "в " + meta_url("/no-lfs") + " нет поля lfsDomains"},
        // A 500 with a JSON error object: the first key is missing.
        {"/error", "в " + meta_url("/error") + " нет поля hubDomains"},
    };
    for (const auto& c : cases) {
        // ScopedEnv lives only for one loop pass, so each case gets its own endpoint and the hub's
        // own value returns afterwards.
        const ScopedEnv endpoint("KELNO_HF_ENDPOINT", hub_.base() + c.mode);
        EXPECT_EQ(kelno::test::error_text(c.mode, call("download_hosts")), c.expected);
    }
    const ScopedEnv endpoint("KELNO_HF_ENDPOINT", hub_.base() + "/not-json");
    // The "/not-json" endpoint answers with a body the JSON parser rejects.
    const std::string error = kelno::test::error_text("not-json", call("download_hosts"));
    EXPECT_TRUE(error.starts_with("не удалось разобрать " + meta_url("/not-json") + ": ")) << error;
    // The parser's own cause is appended after the URL, and it fails at the very first character.
    EXPECT_NE(error.find(" at line 1 column 1"), std::string::npos) << error;  // the parser's cause
}

}  // namespace
}  // namespace kelno::downloader
