// The reading of a streamed chat answer, fed piece by piece as the network
// hands it over, and the helpers of a model turn (sampling checks, request
// members, previews, tool-call merging).

#include "chat/stream.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/chat_support.hpp"
#include "foundation/json.hpp"

namespace kelno::chat {
namespace {

using Json = nlohmann::json;

// Lines as llama-server build 10587 sends them (ids and times shortened).
const std::string kRole =
    R"(data: {"choices":[{"finish_reason":null,"index":0,"delta":{"role":"assistant","content":null}}],"object":"chat.completion.chunk"})";
// Builds one streamed chunk line whose delta content is text. Json::dump escapes quotes and keeps
// UTF-8, so any text yields valid JSON.
std::string content(const std::string& text) {
    return R"(data: {"choices":[{"finish_reason":null,"index":0,"delta":{"content":)" + Json(text).dump() +
           R"(}}],"object":"chat.completion.chunk"})";
}
// The finish chunk carries timings with prompt_n 25, predicted_n 12 and predicted_per_second,
// which become the counts when no usage chunk follows.
const std::string kFinishWithTimings =
    R"(data: {"choices":[{"finish_reason":"length","index":0,"delta":{}}],"object":"chat.completion.chunk","timings":{"cache_n":0,"prompt_n":25,"prompt_ms":0.76,"predicted_n":12,"predicted_ms":6.175,"predicted_per_second":1781.3765182186235}})";
const std::string kFinishBare =
    R"(data: {"choices":[{"finish_reason":"stop","index":0,"delta":{}}],"object":"chat.completion.chunk"})";
// Here usage says 25 prompt tokens while timings say prompt_n 1. The expected 25 shows that usage
// takes precedence, while the speed still comes from timings (1500).
const std::string kUsage =
    R"(data: {"choices":[],"object":"chat.completion.chunk","usage":{"completion_tokens":12,"prompt_tokens":25,"total_tokens":37,"prompt_tokens_details":{"cached_tokens":24}},"timings":{"cache_n":24,"prompt_n":1,"predicted_n":12,"predicted_per_second":1500}})";

// Pieces are fed to the reader in order, and chunks are the content deltas the callback should
// see. The optional tally fields default to unset, so short rows check only the deltas.
struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> chunks;
    std::optional<std::string> finish_reason = {};
    std::optional<std::uint32_t> prompt_tokens = {};
    std::optional<std::uint32_t> completion_tokens = {};
    std::optional<float> tok_s = {};
    std::optional<std::string> tool_calls = {};  // compact JSON
    std::optional<std::string> error = {};
};

// In the first row the empty content "" produces no callback, so only " atte" and "能" arrive.
// Invalid byte 0xFF is replaced by the three UTF-8 bytes of U+FFFD. In the tool-call row, index 2
// arriving with nothing at index 1 leaves an empty object in slot 1.
TEST(ChatStreamReader, HandlesEachLineOnceItIsComplete) {
    // A line whose "я" (the bytes D1 8F) is cut after its first byte.
    const std::string cyrillic = content("прия");
    // find returns the first of the letter's two bytes, so +1 splits the line between them.
    const std::size_t cut = cyrillic.find("я") + 1;
    // Last row: prompt_tokens 4294967301 is 2^32 + 5, so keeping its low 32 bits gives 5. Both -1
    // and 2.5 are rejected for completion_tokens, which stays unset.
    const std::vector<Case> cases = {
        {"the real stream without usage: counts from the finish chunk's timings",
         {kRole + "\n\n", content(" atte") + "\n\n" + content("") + "\n\n", content("能") + "\n\n",
          kFinishWithTimings + "\n\n", "data: [DONE]\n\n"},
         {" atte", "能"},
         "length",
         25,
         12,
         1781.3765182186235F},
        {"the real stream with usage: the last chunk's usage wins over its timings",
         {kRole + "\n\n" + content("a") + "\n\n" + kFinishBare + "\n\n" + kUsage + "\n\ndata: [DONE]\n\n"},
         {"a"},
         "stop",
         25,
         12,
         1500.0F},
        {"no blank after \"data:\", CR LF endings, comments and other fields",
         {": keep-alive\r\nevent: message\r\nid: 3\r\n" + content("b").replace(0, 6, "data:") + "\r\n\r\n"},
         {"b"}},
        {"a line split over three pieces is handled once",
         {content("split").substr(0, 10), content("split").substr(10, 20),
          content("split").substr(30) + "\n"},
         {"split"}},
        {"a Cyrillic letter cut between two pieces arrives whole",
         {cyrillic.substr(0, cut), cyrillic.substr(cut) + "\n"},
         {"прия"}},
        {"invalid bytes become U+FFFD",
         {"data: {\"choices\":[{\"delta\":{\"content\":\"a\xff"
          "b\"}}]}\n"},
         {"a\xEF\xBF\xBD"
          "b"}},
        {"the last line without a line feed is not looked at",
         {content("seen") + "\n" + content("unseen")},
         {"seen"}},
        {"lines after [DONE] still count; broken JSON is skipped",
         {"data: [DONE]\n" + content("late") + "\ndata: {\"choices\":\n"},
         {"late"}},
        {"tool calls: the first value as given, the next ones merged by index",
         {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"fs.read","arguments":"{\"pa"}}]}}]})"
          "\n",
          R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":1}"}}]}}]})"
          "\n",
          R"(data: {"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"name":"web.fetch","arguments":""}}]}}]})"
          "\n"},
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         R"([{"function":{"arguments":"{\"path\":1}","name":"fs.read"},"id":"c1","index":0},{},{"function":{"arguments":"","name":"web.fetch"}}])"},
        {"an error line ends the answer with the server's message; nothing after it counts",
         {content("a") + "\n", R"(data: {"error":{"code":500,"message":"the answer broke off"}})"
                               "\n" +
                                   content("b") + "\n"},
         {"a"},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "the answer broke off"},
        {"an error without a message is shown as JSON",
         {R"(data: {"error":{"code":500}})"
          "\n"},
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         R"({"code":500})"},
        {"counts: only non-negative whole numbers, kept to their low 32 bits",
         {R"(data: {"choices":[],"usage":{"prompt_tokens":4294967301,"completion_tokens":-1}})"
          "\n",
          R"(data: {"choices":[],"usage":{"completion_tokens":2.5}})"
          "\n"},
         {},
         std::nullopt,
         5},
    };
    for (const Case& c : cases) {
        std::vector<std::string> chunks;
        // A fresh reader per case, whose callback appends each content delta it is handed.
        ChatStreamReader reader([&](std::string_view delta) { chunks.emplace_back(delta); });
        bool going = true;
        // feed is evaluated before the &&, so every piece is still fed after a false result. This
        // lets the error case show that lines after the error are ignored.
        for (const std::string& piece : c.pieces) going = reader.feed(piece) && going;
        const StreamTally& t = reader.tally();
        EXPECT_EQ(chunks, c.chunks) << c.name;
        EXPECT_EQ(t.finish_reason, c.finish_reason) << c.name;
        EXPECT_EQ(t.prompt_tokens, c.prompt_tokens) << c.name;
        EXPECT_EQ(t.completion_tokens, c.completion_tokens) << c.name;
        EXPECT_EQ(t.tok_s, c.tok_s) << c.name;
        EXPECT_EQ(t.tool_calls ? std::optional(t.tool_calls->dump()) : std::nullopt, c.tool_calls) << c.name;
        EXPECT_EQ(reader.server_error(), c.error) << c.name;
        // feed returns false exactly when a server error line was seen.
        EXPECT_EQ(going, !c.error) << c.name;
    }
}

TEST(ChatDonePayload, KeysInOrderAndTheSpeedInItsShortestForm) {
    ChatDone done;
    done.request_id = 7;
    done.outcome = "done";
    done.prompt_tokens = 25;
    done.completion_tokens = 12;
    done.tok_s = 1781.3765182186235F;
    done.truncated = true;
    // The float 1781.3765182186235F prints as 1781.3765, the shortest decimal that reads back as
    // the same float. The keys follow a fixed order rather than an alphabetical one.
    EXPECT_EQ(
        chat_done_json(done),
        R"({"request_id":7,"outcome":"done","prompt_tokens":25,"completion_tokens":12,"tok_s":1781.3765,)"
        R"("truncated":true,"error":null,"tool_calls":null})");
    ChatDone refused;
    // The largest 64-bit id prints in full, so the id is written as an integer rather than through
    // a double.
    refused.request_id = 18446744073709551615ULL;
    refused.outcome = "error";
    refused.error = "модель ответила 503 Service Unavailable: x";
    refused.tool_calls = Json::array({Json::object()});
    // Unset counts and speed become null, and truncated is false unless set.
    EXPECT_EQ(
        chat_done_json(refused),
        R"({"request_id":18446744073709551615,"outcome":"error","prompt_tokens":null,"completion_tokens":null,)"
        R"("tok_s":null,"truncated":false,"error":"модель ответила 503 Service Unavailable: x","tool_calls":[{}]})");
}

TEST(TurnHelpers, SamplingChecksNameTheFirstValueOutOfRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        agent::SamplingValues v;
        const char* error;  // empty: accepted
    };
    // The fields are temperature, top_p, top_k and repeat_penalty, in that order. Range ends are
    // accepted (0 and 2, 1 and 200), NaN and infinity are rejected, and the third row, wrong
    // everywhere, shows that only the first failing value is named.
    const Row rows[] = {
        {{0.0F, 0.0F, 1, 1.0F}, ""},
        {{2.0F, 1.0F, 200, 2.0F}, ""},
        {{3.0F, 5.0F, 0, 0.0F}, "temperature 3 вне 0…2"},
        {{nan, 0.9F, 40, 1.1F}, "temperature NaN вне 0…2"},
        {{0.3F, 1.5F, 40, 1.1F}, "top_p 1.5 вне 0…1"},
        {{0.3F, -0.25F, 40, 1.1F}, "top_p -0.25 вне 0…1"},
        {{0.3F, 0.9F, 0, 1.1F}, "top_k 0 вне 1…200"},
        {{0.3F, 0.9F, 201, 1.1F}, "top_k 201 вне 1…200"},
        {{0.3F, 0.9F, 40, 0.9F},
         "repeat_penalty 0.9 вне 1…2, при значении меньше 1 модель начнёт избегать повторов и потеряет "
         "связность"},
        {{0.3F, 0.9F, 40, std::numeric_limits<float>::infinity()},
         "repeat_penalty inf вне 1…2, при значении меньше 1 модель начнёт избегать повторов и потеряет "
         "связность"},
    };
    for (const Row& r : rows) {
        const Status st = agent::validate_sampling(r.v);
        // A Status is true on success, and only then has no error text to compare.
        EXPECT_EQ(st ? std::string() : st.error(), r.error);
    }
}

TEST(TurnHelpers, RequestMembersForTheLocalAndAnOutsideServer) {
    // Writes the sampling members and then the model members into one object, exactly as they
    // would sit in a request body.
    const auto members = [](const agent::ModelEndpoint& endpoint, const agent::SamplingValues& v) {
        json::Writer w;
        w.begin_object();
        agent::apply_sampling(w, v);
        agent::apply_model_and_template_vars(endpoint, w);
        w.end_object();
        return w.take();
    };
    const agent::LocalEndpoint local{"http://127.0.0.1:18080", "k"};
    // SamplingValues{} gives 0.3, 0.9, 40 and 1.1. Floats are widened to double and printed in
    // full, so 0.3F appears as 0.30000001192092896.
    EXPECT_EQ(
        members(local, {}),
        R"({"temperature":0.30000001192092896,"top_p":0.8999999761581421,"repeat_penalty":1.100000023841858,)"
        R"("top_k":40})");
    engine::ExternalEngine outside;
    outside.model = "  qwen3:8b \n";
    // A NaN temperature is written as null. The model name is trimmed, and an outside server also
    // gets template_vars that turn thinking off.
    EXPECT_EQ(members(outside, {std::nanf(""), 1.0F, 7, 1.5F}),
              R"({"temperature":null,"top_p":1.0,"repeat_penalty":1.5,"top_k":7,"model":"qwen3:8b",)"
              R"("template_vars":{"enable_thinking":false}})");
    outside.model = " ";
    // A model name that is blank after trimming leaves the model member out entirely.
    EXPECT_EQ(members(outside, {}).find("\"model\""), std::string::npos);
}

TEST(TurnHelpers, PreviewsCountCharactersNotBytes) {
    // 400 copies of a two-byte letter: 800 bytes but 400 characters.
    const std::string ru400 = [] {
        std::string s;
        for (int i = 0; i < 400; ++i) s += "ж";
        return s;
    }();
    EXPECT_EQ(agent::preview_text(ru400), ru400);
    // The limit is 400 characters. One more character cuts the text back to 400 and appends an
    // ellipsis.
    EXPECT_EQ(agent::preview_text(ru400 + "z"), ru400 + "…");
    EXPECT_EQ(agent::preview_text("short"), "short");
}

TEST(TurnHelpers, ToolCallDeltasMergeIntoTheirIndex) {
    // The delta without an index merges into entry 0, where arguments "{" + "}" concatenate to
    // "{}". Index 1 adds a new entry, and a later name "c" for index 0 replaces "a".
    const Json merged = agent::merge_tool_call_deltas(
        Json::parse(R"([{"function":{"name":"a","arguments":"{"}}])"),
        Json::parse(
            R"([{"function":{"arguments":"}"}},{"index":1,"function":{"name":"b"}},{"index":0,"function":{"name":"c"}}])"));
    EXPECT_EQ(merged.dump(), R"([{"function":{"arguments":"{}","name":"c"}},{"function":{"name":"b"}}])");
    // A base that is not an array counts as empty. A delta at index 1 pads slot 0 with {}, and the
    // index member itself is not kept, giving [{},{}].
    EXPECT_EQ(agent::merge_tool_call_deltas(Json("not an array"), Json::parse(R"([{"index":1}])")).dump(),
              "[{},{}]");
}

}  // namespace
}  // namespace kelno::chat
