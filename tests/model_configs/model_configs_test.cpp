// Per-model launch settings through the real command entries: the checks of
// a save, the stored file, the built-in records, and a write cut short.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/command_entries.hpp"
#include "foundation/file_io.hpp"
#include "model_configs/model_config.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::model_configs {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// File names that have built-in records. Matching is exact, so the lower-cased form of kQwen gets
// only a bare record.
constexpr const char* kQwen = "Qwen3.6-35B-A3B-UD-Q4_K_M.gguf";
constexpr const char* kGemma = "gemma-4-26B-A4B-it-UD-IQ4_XS.gguf";

// The sixteen keys of a record with only its name.
std::string bare(const std::string& name) {
    // Every key but name is an empty string or null, and the keys come in the stored order. A
    // comparison against this text therefore also checks key order and that no built-in or stored
    // value leaked in.
    return R"({"name":")" + name +
           R"(","systemPrompt":"","context":null,"gpuLayers":null,"threads":null,"batchThreads":null,)"
           R"("nCpuMoe":null,"batch":null,"ubatch":null,"temperature":null,"topK":null,"topP":null,)"
           R"("repeatPenalty":null,"maxTokens":null,"flashAttn":null,"kvCache":null})";
}

// Each test gets its own data root and a session for account u1. Commands go through the same
// entry table the app uses, with payloads serialized to JSON text.
class ModelConfigsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appdata_.open("kelno-model-configs"));
        ASSERT_TRUE(session_.begin("u1"));
    }
    void TearDown() override {
        session_.end();
        appdata_.close();
    }

    CommandResult run(std::string_view name, const Json& payload) {
        return test::run_command(commands::implemented_entries(), app_, name, payload.dump());
    }
    CommandResult save(const Json& config) { return run("model_config_save", {{"config", config}}); }
    std::string get(const std::string& name) {
        return test::answer_text("get", run("model_config_get", {{"name", name}}));
    }

    // The stored list of one account. `user` is the path below the data root, so a guest passes
    // guest-sessions/ followed by its id.
    fs::path file(const std::string& user = "users/u1") const {
        return appdata_.root() / user / "model-configs.json";
    }

    App app_;
    test::TempAppdata appdata_;
    test::TestSession session_{app_};
};

// Cases run in order against one account, and each starts with no file, so a refusal is proven by
// the file still being absent. The several-faults case shows that threads is checked before topK
// and kvCache.
TEST_F(ModelConfigsTest, SaveChecksEveryFieldInOrderAndWritesNothingOnARefusal) {
    std::string prompt;
    // 20000 copies of a two-byte UTF-8 letter make 40000 bytes. The first two cases accept this
    // and refuse one letter more, so the limit counts characters, not bytes.
    for (int i = 0; i < 20000; ++i) prompt += "ж";
    const struct {
        const char* what;
        Json config;
        std::string error;  // empty: accepted
    } cases[] = {
        {"blank name", {{"name", " \t "}}, "не указано имя модели"},
        {"20000 characters of 40000 bytes", {{"name", "m"}, {"systemPrompt", prompt}}, ""},
        {"20001 characters",
         {{"name", "m"}, {"systemPrompt", prompt + "ж"}},
         "системный промпт длиннее 20000 символов"},
        {"context bounds", {{"name", "m"}, {"context", 256}}, ""},
        {"context top", {{"name", "m"}, {"context", 4194304}}, ""},
        {"context 255", {{"name", "m"}, {"context", 255}}, "контекст 255 вне диапазона 256…4194304"},
        {"gpu layers", {{"name", "m"}, {"gpuLayers", 1000}}, "слоёв на GPU не может быть больше 999"},
        {"zero gpu layers and moe", {{"name", "m"}, {"gpuLayers", 0}, {"nCpuMoe", 0}}, ""},
        {"threads 0", {{"name", "m"}, {"threads", 0}}, "потоков CPU должно быть 1…256"},
        {"threads 257", {{"name", "m"}, {"threads", 257}}, "потоков CPU должно быть 1…256"},
        {"batch threads", {{"name", "m"}, {"batchThreads", 0}}, "потоков batch должно быть 1…256"},
        {"moe", {{"name", "m"}, {"nCpuMoe", 1025}}, "слоёв MoE на CPU не может быть больше 1024"},
        {"batch", {{"name", "m"}, {"batch", 16}}, "batch должен быть 32…8192"},
        {"ubatch above batch",
         {{"name", "m"}, {"batch", 256}, {"ubatch", 512}},
         "ubatch не может быть больше batch"},
        {"ubatch alone", {{"name", "m"}, {"ubatch", 512}}, ""},
        {"ubatch out of range",
         {{"name", "m"}, {"batch", 256}, {"ubatch", 9000}},
         "ubatch должен быть 8…8192"},
        {"sampling bounds",
         {{"name", "m"},
          {"temperature", 2},
          {"topP", 0},
          {"repeatPenalty", 1},
          {"topK", 200},
          {"maxTokens", 65536}},
         ""},
        {"sampling other bounds", {{"name", "m"}, {"temperature", 0}, {"topP", 1}, {"repeatPenalty", 2}}, ""},
        {"temperature", {{"name", "m"}, {"temperature", 2.01}}, "temperature вне 0…2"},
        {"top_k", {{"name", "m"}, {"topK", 0}}, "top_k вне 1…200"},
        {"top_p", {{"name", "m"}, {"topP", -0.1}}, "top_p вне 0…1"},
        {"repeat_penalty", {{"name", "m"}, {"repeatPenalty", 0.99}}, "repeat_penalty вне 1…2"},
        {"answer length", {{"name", "m"}, {"maxTokens", 0}}, "ответ должен быть 1…65536 токенов"},
        {"cache type in capitals", {{"name", "m"}, {"kvCache", "Q8_0"}}, "неизвестный тип KV-кэша: Q8_0"},
        {"empty cache type", {{"name", "m"}, {"kvCache", ""}}, "неизвестный тип KV-кэша: "},
        {"quantized cache without flash attention",
         {{"name", "m"}, {"flashAttn", false}, {"kvCache", "q4_0"}},
         "KV-кэш q4_0 работает только с flash attention: включите его или выберите f16 или bf16"},
        {"f16 without flash attention", {{"name", "m"}, {"flashAttn", false}, {"kvCache", "f16"}}, ""},
        {"several faults: the first is named",
         {{"name", "m"}, {"topK", 0}, {"threads", 0}, {"kvCache", "x"}},
         "потоков CPU должно быть 1…256"},
        // The bridge's own checks, before the handler.
        {"no name",
         {{"context", 4096}},
         "invalid args `config` for command `model_config_save`: missing field `name`"},
        {"null prompt",
         {{"name", "m"}, {"systemPrompt", nullptr}},
         "invalid args `config` for command `model_config_save`: invalid type: null, expected a string"},
        {"negative context",
         {{"name", "m"}, {"context", -1}},
         "invalid args `config` for command `model_config_save`: invalid value: integer `-1`, expected u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(file());
        auto r = save(c.config);
        // Accepted saves must create the file. Refusals, whether from the handler's range checks
        // or from the bridge's type checks, must leave none.
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error();
            EXPECT_TRUE(fs::exists(file()));
        } else {
            EXPECT_EQ(test::error_or_answer(r), c.error);
            EXPECT_FALSE(fs::exists(file()));
        }
    }
    // A payload with no config at all fails before the bridge's field checks, with the entry's
    // missing-key message instead.
    EXPECT_EQ(test::error_text("missing config", run("model_config_save", Json::object())),
              "command model_config_save missing required key config");
}

TEST_F(ModelConfigsTest, SavedRecordsRoundTripSortedOneByName) {
    // The answer is the record as stored: name trimmed, floats in their
    // shortest form, every key present.
    const Json qwen3 = {{"name", " Qwen3-8B-Q4_K_M.gguf "},
                        {"temperature", 0.7},
                        {"topP", 0.95},
                        {"context", 8192},
                        {"flashAttn", true},
                        {"kvCache", "q8_0"},
                        {"systemPrompt", "  Отвечай кратко  "},
                        {"unknown", "skipped"}};
    // As stored: the name is trimmed but systemPrompt keeps its spaces, the unknown key is
    // dropped, and the keys follow the fixed sixteen-key order.
    const std::string stored =
        R"({"name":"Qwen3-8B-Q4_K_M.gguf","systemPrompt":"  Отвечай кратко  ","context":8192,"gpuLayers":null,)"
        R"("threads":null,"batchThreads":null,"nCpuMoe":null,"batch":null,"ubatch":null,"temperature":0.7,)"
        R"("topK":null,"topP":0.95,"repeatPenalty":null,"maxTokens":null,"flashAttn":true,"kvCache":"q8_0"})";
    EXPECT_EQ(test::answer_text("save", save(qwen3)), stored);
    EXPECT_EQ(get("Qwen3-8B-Q4_K_M.gguf"), stored);
    // A lookup uses the name exactly as given. An unknown name yields a bare record carrying that
    // name, not an error.
    EXPECT_EQ(get(" Qwen3-8B-Q4_K_M.gguf "), bare(" Qwen3-8B-Q4_K_M.gguf "))
        << "a name is not trimmed on get";
    // Reset answers with the record now in effect, which for a name with nothing stored or built
    // in is bare.
    EXPECT_EQ(test::answer_text("reset", run("model_config_reset", {{"name", " Qwen3-8B-Q4_K_M.gguf "}})),
              bare(" Qwen3-8B-Q4_K_M.gguf "));
    EXPECT_EQ(get("Qwen3-8B-Q4_K_M.gguf"), stored) << "an untrimmed reset removes nothing";

    // Byte order (capitals first, a prefix before longer names), one record
    // per name, the later save winning, case telling names apart.
    for (const char* name : {"b", "ab", "B", "a", "b"}) ASSERT_TRUE(save({{"name", name}, {"threads", 2}}));
    ASSERT_TRUE(save({{"name", "b"}, {"threads", 3}}));
    const std::string text = test::read_file(file());
    Json doc = Json::parse(text);
    std::string order;
    for (const auto& c : doc["configs"]) order += c["name"].get<std::string>() + " ";
    // In byte order "B" (0x42) and "Qwen…" (0x51) come before every lowercase name, and "a"
    // precedes "ab", which precedes "b".
    EXPECT_EQ(order, "B Qwen3-8B-Q4_K_M.gguf a ab b ");
    // Index 4 is b, and it holds the 3 of the later save, not the 2 of the earlier ones.
    EXPECT_EQ(doc["configs"][4]["threads"], 3);
    // The file is pretty-printed with a two-space indent, and each record keeps the stored key
    // order.
    EXPECT_TRUE(text.starts_with(
        "{\n  \"configs\": [\n    {\n      \"name\": \"B\",\n      \"systemPrompt\": \"\",\n"))
        << text;

    // Reset writes the file even when nothing is stored.
    for (const char* name : {"B", "Qwen3-8B-Q4_K_M.gguf", "a", "ab", "b"})
        ASSERT_TRUE(run("model_config_reset", {{"name", name}}));
    // Removing all five leaves an empty list, written with no trailing newline.
    EXPECT_EQ(test::read_file(file()), "{\n  \"configs\": []\n}");
    fs::remove(file());
    // Even with no file present, resetting an unknown name writes the empty list.
    EXPECT_EQ(test::answer_text("reset", run("model_config_reset", {{"name", "x.gguf"}})), bare("x.gguf"));
    EXPECT_EQ(test::read_file(file()), "{\n  \"configs\": []\n}");
}

TEST_F(ModelConfigsTest, BuiltInRecordsApplyUntilSomethingIsStored) {
    const Json gemma = Json::parse(get(kGemma));
    EXPECT_EQ(gemma["nCpuMoe"], 0);
    EXPECT_EQ(gemma["context"], 16384);
    EXPECT_EQ(
        get(kQwen),
        R"({"name":"Qwen3.6-35B-A3B-UD-Q4_K_M.gguf","systemPrompt":"","context":32768,"gpuLayers":null,)"
        R"("threads":null,"batchThreads":null,"nCpuMoe":17,"batch":null,"ubatch":null,"temperature":0.7,)"
        R"("topK":20,"topP":0.8,"repeatPenalty":1.05,"maxTokens":null,"flashAttn":true,"kvCache":"q8_0"})");
    // The lower-cased name finds no built-in record.
    EXPECT_EQ(get("qwen3.6-35b-a3b-ud-q4_k_m.gguf"), bare("qwen3.6-35b-a3b-ud-q4_k_m.gguf"));

    // A stored record replaces the built-in one whole.
    ASSERT_TRUE(save({{"name", kQwen}, {"context", 65536}}));
    const Json stored = Json::parse(get(kQwen));
    EXPECT_EQ(stored["context"], 65536);
    // Keys left out of the save become null rather than falling back to the built-in 17.
    EXPECT_TRUE(stored["nCpuMoe"].is_null());
    auto scope = app_.account();
    ASSERT_TRUE(scope);
    // The account-level lookup agrees with the command: n_cpu_moe is empty for the stored record.
    EXPECT_EQ(model_config_for(**scope, kQwen)->n_cpu_moe, std::nullopt);

    // Reset brings the built-in record back.
    const std::string after_reset = test::answer_text("reset", run("model_config_reset", {{"name", kQwen}}));
    // After a reset, the reset's answer and a fresh get both give the built-in record again.
    EXPECT_EQ(after_reset, get(kQwen));
    EXPECT_EQ(Json::parse(get(kQwen))["nCpuMoe"], 17);

    // A file with one bad record reads as empty.
    test::write_file(file(), R"({"configs": [{"name": "x.gguf", "context": 8192}, {"name": ")" +
                                 std::string(kGemma) + R"(", "context": -5}]})");
    EXPECT_EQ(get("x.gguf"), bare("x.gguf"));
    EXPECT_EQ(Json::parse(get(kGemma))["context"], 16384);
}

TEST_F(ModelConfigsTest, EveryAccountKeepsItsOwnFileAndStrangersAreRefused) {
    ASSERT_TRUE(save({{"name", "m.gguf"}, {"threads", 4}}));
    // Once signed out, get, reset and save are all refused with the same sign-in error.
    session_.end();
    for (const char* name : {"model_config_get", "model_config_reset"}) {
        EXPECT_EQ(test::error_text(name, run(name, {{"name", "m.gguf"}})), "требуется вход в Kelno");
    }
    EXPECT_EQ(test::error_text("save", save({{"name", "m.gguf"}})), "требуется вход в Kelno");

    ASSERT_TRUE(session_.begin("g1", /*guest=*/true));
    // The guest does not see u1's record. Its save lands under guest-sessions/g1, and u1's file
    // still holds threads 4.
    EXPECT_EQ(get("m.gguf"), bare("m.gguf"));
    ASSERT_TRUE(save({{"name", "m.gguf"}, {"threads", 8}}));
    EXPECT_TRUE(fs::exists(file("guest-sessions/g1")));
    EXPECT_EQ(Json::parse(test::read_file(file()))["configs"][0]["threads"], 4);
}

// A process killed while the file is written leaves the old list or the new
// one, whole, and the next save goes through.
struct Killed {};

// Where the injected crash happens: partway through writing, just before the rename, or just after
// the rename.
enum class KillAt { write, rename, after_rename };
// The replacement lambdas capture nothing, so they read the stage from this global, which must be
// set before the calls are installed.
KillAt g_kill_at = KillAt::write;

// Starts from the real calls and overrides only write and renameat2, so every other disk call
// behaves normally.
FileSystemCalls killing_calls() {
    FileSystemCalls c = system_file_calls();
    c.write = [](int fd, const void* data, std::size_t size) -> ssize_t {
        // At the other stages, writes pass straight through to the real call.
        if (g_kill_at != KillAt::write) return system_file_calls().write(fd, data, size);
        (void)system_file_calls().write(fd, data, size / 2);  // half of it reaches the disk
        throw Killed{};
    };
    c.renameat2 = [](int od, const char* on, int nd, const char* nn, unsigned flags) {
        // Killed before the rename, the old file is never replaced; killed after it, the new file
        // is already in place.
        if (g_kill_at == KillAt::rename) throw Killed{};
        if (g_kill_at == KillAt::after_rename) {
            (void)system_file_calls().renameat2(od, on, nd, nn, flags);
            throw Killed{};
        }
        return system_file_calls().renameat2(od, on, nd, nn, flags);
    };
    return c;
}

TEST_F(ModelConfigsTest, AKillDuringTheWriteLeavesTheOldOrTheNewListWhole) {
    const struct {
        KillAt at;
        const char* survivor;
    } cases[] = {{KillAt::write, "old"}, {KillAt::rename, "old"}, {KillAt::after_rename, "new"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.survivor);
        // Removing the whole account folder gives each case a fresh start, free of the previous
        // case's leftovers.
        fs::remove_all(file().parent_path());
        // Prompts of 4096 characters make both lists long, so a half write holds only part of the
        // new list.
        ASSERT_TRUE(save({{"name", "old.gguf"}, {"systemPrompt", std::string(4096, 'o')}}));
        const std::string old_text = test::read_file(file());
        {
            g_kill_at = c.at;
            // The killing calls are active only while `disk` lives, and it is gone before the file
            // is read back.
            ScopedFileSystemCalls disk(killing_calls());
            EXPECT_THROW((void)save({{"name", "new.gguf"}, {"systemPrompt", std::string(4096, 'n')}}),
                         Killed);
        }
        const std::string now = test::read_file(file());
        std::string names;
        const Json doc = Json::parse(now);
        for (const auto& r : doc["configs"]) names += r["name"].get<std::string>() + " ";
        // Records sort by name, so the new list reads new.gguf before old.gguf.
        EXPECT_EQ(names, std::string(c.survivor) == "old" ? "old.gguf " : "new.gguf old.gguf ");
        if (std::string(c.survivor) == "old") {
            // When the old list survives, its bytes match exactly, not just its names.
            EXPECT_EQ(now, old_text);
        }

        // The lock was let go and the leftover is no obstacle.
        ASSERT_TRUE(save({{"name", "later.gguf"}}));
        // Reading the file back shows the later save really replaced the list rather than only
        // reporting success.
        EXPECT_NE(test::read_file(file()).find("later.gguf"), std::string::npos);
    }
}

}  // namespace
}  // namespace kelno::model_configs
