// The GGUF header reader and the model summary on files the tests write: the
// refusals with their exact texts, the facts kept from the metadata, the
// totals of the tensor table, the findings of the summary, and model_inspect
// through the real command entry.

#include "model_lab/gguf.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/command_entries.hpp"
#include "model_lab/gguf_summary.hpp"
#include "model_lab/gguf_writer.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::model_lab {
namespace {

namespace fs = std::filesystem;
namespace g = test::gguf;

// Saturation value: the tensor totals and data_end are expected to stop here instead of wrapping
// when a product or sum overflows.
constexpr std::uint64_t kU64Max = UINT64_MAX;

// Shows an absent fact as "-", so an absent name is told apart from a present empty one, which
// prints as nothing after "name=".
std::string opt(const std::optional<std::string>& v) { return v ? *v : "-"; }
std::string opt(const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : "-"; }

// The facts the reader keeps from the metadata, as one line.
std::string facts(const GgufHeader& h) {
    // Fixed order and labels, so one expected string per case checks all six optional fields at
    // once.
    return "name=" + opt(h.name) + " arch=" + opt(h.architecture) + " file_type=" + opt(h.file_type) +
           " experts=" + opt(h.expert_count) + " used=" + opt(h.expert_used_count) +
           " blocks=" + opt(h.block_count);
}

std::string list(const std::vector<std::uint32_t>& ids) {
    std::string out;
    for (auto id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return "[" + out + "]";
}

// A header with `metadata` and nothing else.
std::string with_metadata(std::vector<std::string> metadata) {
    // Only the metadata is set; the rest of the header comes from the writer's defaults, as the
    // refusal texts below rely on.
    g::File f;
    f.metadata = std::move(metadata);
    return f.header();
}

// Counterpart of with_metadata for cases that only need tensor entries.
std::string with_tensors(std::vector<std::string> tensors) {
    g::File f;
    f.tensors = std::move(tensors);
    return f.header();
}

// Fixture giving each test its own temporary directory, plus helpers that write bytes there and
// read them back.
class GgufTest : public ::testing::Test {
protected:
    // dir_ is created by its initializer when the fixture is built, before SetUp; an empty path
    // means creation failed and every later write would be meaningless.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }

    // Writes under dir_ and returns the full path; a repeated name overwrites the earlier file.
    fs::path put(const std::string& bytes, const std::string& name = "model.gguf") {
        test::write_file(dir_ / name, bytes);
        return dir_ / name;
    }
    // Every call reuses "model.gguf", so each case in a loop replaces the file of the case before
    // it.
    Result<GgufHeader> read(const std::string& bytes) { return read_gguf_header(put(bytes)); }

    const fs::path dir_ = test::make_temp_dir("kelno-gguf");
};

// Each malformed header must be refused with exactly one text; the cases also pin which limit or
// cut is reported first.
TEST_F(GgufTest, RefusalsWithTheirExactTexts) {
    // Magic plus version 3, the version the accepted cases in this file use.
    const std::string preamble = "GGUF" + g::u32(3);
    // Zero tensors and one metadata entry, so the bytes that follow are read as the first key.
    const std::string one_entry = preamble + g::u64(0) + g::u64(1);
    // A complete one-dimensional F32 entry; the truncation case below cuts three bytes off its
    // trailing offset field.
    const std::string f32_tensor = g::tensor("w", {4}, g::kTensorF32, 0);
    // The limits pinned here: at most 1,000,000 metadata entries, checked before at most
    // 10,000,000 tensors; strings up to 268,435,456 bytes; arrays up to 10,000,000 elements;
    // nesting 8 deep; at most 8 tensor dimensions. A count exactly at its limit passes and only
    // then fails on missing bytes.
    const struct {
        const char* what;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"3 bytes", "GGU", "файл короче заголовка GGUF"},
        {"empty", "", "файл короче заголовка GGUF"},
        {"magic and 2 bytes", "GGUF\x03\x00", "файл обрезан в заголовке"},
        {"bad magic", "GGML" + g::u32(3) + g::u64(0) + g::u64(0), "это не GGUF: неверная сигнатура"},
        {"version 1", "GGUF" + g::u32(1) + g::u64(0) + g::u64(0), "GGUF версии 1 не поддерживается"},
        {"version 0", "GGUF" + g::u32(0), "GGUF версии 0 не поддерживается"},
        {"tensor count cut", preamble + "\x01\x00", "файл обрезан в заголовке"},
        {"metadata count cut", preamble + g::u64(0) + "\x01", "файл обрезан в заголовке"},
        {"metadata over its limit wins over tensors over theirs", preamble + g::u64(20'000'000) + g::u64(1'000'001),
         "слишком много метаданных: 1000001"},
        {"tensors over their limit", preamble + g::u64(10'000'001) + g::u64(0), "слишком много тензоров: 10000001"},
        {"both counts at their limits pass them", preamble + g::u64(10'000'000) + g::u64(1'000'000),
         "файл обрезан в заголовке"},
        {"key longer than 256 MiB", one_entry + g::u64(268'435'457),
         "слишком длинная строка в заголовке: 268435457 байт"},
        {"key of 256 MiB without its bytes", one_entry + g::u64(268'435'456) + "abc",
         "файл обрезан в строке заголовка"},
        {"key not UTF-8", with_metadata({g::kv("a\xff" "b", g::kU8, "\x01")}),
         "строка заголовка не UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"stored value with a surrogate", with_metadata({g::kv("general.name", g::kString, g::str("\xed\xa0\x80"))}),
         "строка заголовка не UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"tensor name ending inside a character", with_tensors({g::tensor("ab\xe2\x82", {1}, g::kTensorF32, 0)}),
         "строка заголовка не UTF-8: incomplete utf-8 byte sequence from index 2"},
        {"key cut before its type", one_entry + g::str("key"), "файл обрезан в заголовке"},
        {"stored count cut", with_metadata({g::kv("general.file_type", g::kU32, "\x0f")}),
         "файл обрезан в заголовке"},
        {"stored string cut", with_metadata({g::kv("general.name", g::kString, g::u64(10) + "abc")}),
         "файл обрезан в строке заголовка"},
        {"type 13", with_metadata({g::kv("x", 13, "")}), "неизвестный тип метаданных: 13"},
        {"type 2^32-1", with_metadata({g::kv("x", 0xFFFFFFFF, "")}), "неизвестный тип метаданных: 4294967295"},
        {"array of type 13", with_metadata({g::kv("x", g::kArray, g::array(13, 1, ""))}),
         "неизвестный тип метаданных: 13"},
        {"nested 9 deep", with_metadata({g::kv("x", g::kArray, g::nested_arrays(9))}),
         "слишком глубокая вложенность метаданных"},
        {"an empty array 9 deep", with_metadata({g::kv("x", g::kArray, g::nested_empty_array(9))}),
         "слишком глубокая вложенность метаданных"},
        {"array over its limit", with_metadata({g::kv("x", g::kArray, g::array(g::kU8, 10'000'001, ""))}),
         "слишком длинный массив метаданных: 10000001"},
        {"skipped string longer than 256 MiB", with_metadata({g::kv("x", g::kString, g::u64(268'435'457))}),
         "слишком длинная строка метаданных: 268435457 байт"},
        {"skipped string of 256 MiB without its bytes", with_metadata({g::kv("x", g::kString, g::u64(268'435'456))}),
         "файл обрезан в метаданных"},
        {"skipped string in an array", with_metadata({g::kv("x", g::kArray, g::array(g::kString, 1, g::u64(268'435'457)))}),
         "слишком длинная строка метаданных: 268435457 байт"},
        {"skipped u64 cut", with_metadata({g::kv("x", g::kU64, "\x01\x02")}), "файл обрезан в метаданных"},
        {"skipped u32 array cut", with_metadata({g::kv("x", g::kArray, g::array(g::kU32, 5, g::u32(1) + g::u32(2)))}),
         "файл обрезан в метаданных"},
        {"skipped string array cut",
         with_metadata({g::kv("x", g::kArray, g::array(g::kString, 3, g::str("a") + g::str("b")))}),
         "файл обрезан в заголовке"},
        {"array cut before its count", with_metadata({g::kv("x", g::kArray, g::u32(g::kU32))}),
         "файл обрезан в заголовке"},
        {"9 dimensions", with_tensors({g::tensor("blk.0", {1, 1, 1, 1, 1, 1, 1, 1, 1}, g::kTensorF32, 0)}),
         "у тензора blk.0 слишком много измерений: 9"},
        {"tensor cut inside its offset", with_tensors({f32_tensor.substr(0, f32_tensor.size() - 3)}),
         "файл обрезан в заголовке"},
        {"fewer tensors than declared",
         [&] {
             // Declares two tensors but writes one, so the reader runs out of bytes on the second
             // entry.
             g::File f;
             f.tensors = {f32_tensor};
             f.tensor_count = 2;
             return f.header();
         }(),
         "файл обрезан в заголовке"},
    };
    // "<read>" stands in for success, so a case that wrongly parses fails with a readable mismatch
    // instead of calling error() on a value.
    for (const auto& c : cases) {
        auto got = read(c.bytes);
        EXPECT_EQ(got ? "<read>" : got.error(), c.error) << c.what;
    }

    // A path that is never created, to check the open failure text with its OS message and errno.
    const fs::path missing = dir_ / "missing.gguf";
    auto got = read_gguf_header(missing);
    EXPECT_EQ(got ? "<read>" : got.error(),
              "не удалось открыть " + missing.string() + ": No such file or directory (os error 2)");
}

// Only the seven recognised keys, in their expected types, may change the facts; every other entry
// must be skipped by its exact width, and metadata_count must still count every entry.
TEST_F(GgufTest, KeepsSevenFactsAndWalksOverEverythingElse) {
    using g::kv;
    // One value of every type, nested and empty arrays among them: a wrong
    // width anywhere would misread the key that follows.
    const std::vector<std::string> every_type = {
        kv("t.u8", g::kU8, "\x01"),
        kv("t.i8", g::kI8, "\x02"),
        kv("t.u16", g::kU16, g::le(3, 2)),
        kv("t.i16", g::kI16, g::le(4, 2)),
        kv("t.u32", g::kU32, g::u32(5)),
        kv("t.i32", g::kI32, g::u32(6)),
        kv("t.f32", g::kF32, g::u32(0x3F800000)),
        kv("t.bool", g::kBool, "\x01"),
        kv("t.string", g::kString, g::str("значение")),
        kv("t.u64", g::kU64, g::u64(7)),
        kv("t.i64", g::kI64, g::u64(8)),
        kv("t.f64", g::kF64, g::u64(0x3FF0000000000000)),
        kv("t.strings", g::kArray, g::array(g::kString, 3, g::str("a") + g::str("") + g::str("ccc"))),
        kv("t.u16s", g::kArray, g::array(g::kU16, 3, g::le(1, 2) + g::le(2, 2) + g::le(3, 2))),
        kv("t.f64s", g::kArray, g::array(g::kF64, 2, g::u64(1) + g::u64(2))),
        kv("t.nested", g::kArray,
           g::array(g::kArray, 2, g::array(g::kI8, 1, "\x01") + g::array(g::kString, 1, g::str("x")))),
        kv("t.deepest", g::kArray, g::nested_arrays(8)),
        kv("t.empty_of_unknown_type", g::kArray, g::array(99, 0, "")),
        kv("t.empty_8_deep", g::kArray, g::nested_empty_array(8)),
        // The stored keys with a type they are not kept in.
        kv("general.name", g::kU32, g::u32(1)),
        kv("general.file_type", g::kI32, g::u32(15)),
        kv("general.file_type", g::kU64, g::u64(15)),
        kv("llama.block_count", g::kI32, g::u32(40)),
        kv("llama.expert_count", g::kString, g::str("8")),
        // Near misses of the stored keys.
        kv("general.name ", g::kString, g::str("near")),
        kv("xgeneral.architecture", g::kString, g::str("near")),
        kv("expert_count", g::kU32, g::u32(9)),
        kv("llama.expert_count_x", g::kU32, g::u32(9)),
    };
    // The architecture goes last so it is only read correctly if every skip before it consumed
    // exactly its bytes; "after" in the facts proves the walk stayed aligned.
    std::vector<std::string> every_type_then_arch = every_type;
    every_type_then_arch.push_back(kv("general.architecture", g::kString, g::str("after")));

    // "UINT64 counts, clamped": 5,000,000,000 and UINT64_MAX both become 4294967295, while 7
    // passes unchanged. "the last one read wins": the empty name replaces "first",
    // clip.vision.block_count's 24 replaces 32, and the I32 file_type is ignored so 1 stays. "a
    // suffix alone": a key that is only ".expert_used_count" still sets used.
    const struct {
        const char* what;
        std::vector<std::string> metadata;
        std::string facts;
    } cases[] = {
        {"the seven facts",
         {kv("general.name", g::kString, g::str("Тест")),
          kv("general.architecture", g::kString, g::str("llama")),
          kv("general.file_type", g::kU32, g::u32(15)), kv("llama.expert_count", g::kU32, g::u32(8)),
          kv("llama.expert_used_count", g::kU32, g::u32(2)), kv("llama.block_count", g::kU32, g::u32(32))},
         "name=Тест arch=llama file_type=15 experts=8 used=2 blocks=32"},
        {"every other type skipped", every_type_then_arch,
         "name=- arch=after file_type=- experts=- used=- blocks=-"},
        {"UINT64 counts, clamped",
         {kv("qwen.expert_count", g::kU64, g::u64(5'000'000'000)),
          kv("qwen.expert_used_count", g::kU64, g::u64(7)), kv("qwen.block_count", g::kU64, g::u64(kU64Max))},
         "name=- arch=- file_type=- experts=4294967295 used=7 blocks=4294967295"},
        {"the last one read wins",
         {kv("general.name", g::kString, g::str("first")), kv("llama.block_count", g::kU32, g::u32(32)),
          kv("general.name", g::kString, g::str("")), kv("clip.vision.block_count", g::kU32, g::u32(24)),
          kv("general.file_type", g::kU32, g::u32(1)), kv("general.file_type", g::kI32, g::u32(2))},
         "name= arch=- file_type=1 experts=- used=- blocks=24"},
        {"a suffix alone",
         {kv(".expert_used_count", g::kU32, g::u32(3))},
         "name=- arch=- file_type=- experts=- used=3 blocks=-"},
    };
    // Each case is wrapped into a header with no tensors, so only metadata handling is under test.
    for (const auto& c : cases) {
        auto h = read(with_metadata(c.metadata));
        ASSERT_TRUE(h) << c.what << ": " << h.error();
        EXPECT_EQ(facts(*h), c.facts) << c.what;
        // The count is of entries read, including skipped ones and duplicates.
        EXPECT_EQ(h->metadata_count, c.metadata.size()) << c.what;
    }
}

// Parameter and byte totals, the furthest tensor end and the unlisted types, with saturation on
// overflow. Examples: F32 10x3 gives 30 elements of 4 bytes, so 120; Q4_K of 300 needs two blocks
// and gives 288 bytes; a tensor with no dimensions counts as one element, so F32 4 plus one Q4_K
// block 144 gives 148.
TEST_F(GgufTest, TensorTableAndItsTotals) {
    const struct {
        const char* what;
        std::vector<std::string> tensors;
        std::string data;  // after the header
        std::uint64_t parameters;
        std::uint64_t bytes;
        // An end relative to data_offset; kU64Max marks a saturated absolute end, and nullopt
        // means data_end is expected to be the whole file length.
        std::optional<std::uint64_t> end;  // past data_offset; none: the file's length
        std::string unlisted;
    } cases[] = {
        {"no tensors", {}, "", 0, 0, 0, "[]"},
        {"F32 10x3", {g::tensor("w", {10, 3}, g::kTensorF32, 0)}, "", 30, 120, 120, "[]"},
        {"Q4_K of 300: two blocks", {g::tensor("q", {300}, g::kTensorQ4K, 0)}, "", 300, 288, 288, "[]"},
        {"no dimensions: one element, one block",
         {g::tensor("s", {}, g::kTensorF32, 0), g::tensor("b", {}, g::kTensorQ4K, 4)},
         "",
         2,
         148,
         148,
         "[]"},
        {"a zero dimension", {g::tensor("z", {0, 7}, g::kTensorF16, 0)}, "", 0, 0, 0, "[]"},
        {"furthest end, not the last",
         {g::tensor("a", {8}, g::kTensorF16, 64), g::tensor("b", {4}, g::kTensorF32, 0)},
         "",
         12,
         32,
         80,
         "[]"},
        {"unlisted types, each once, in order",
         {g::tensor("a", {2}, 39, 0), g::tensor("b", {3}, g::kTensorF32, 0), g::tensor("c", {5}, 4, 0),
          g::tensor("d", {7}, 39, 0)},
         std::string(50, 'x'),
         17,
         12,
         std::nullopt,
         "[39,4]"},
        {"dimensions whose product overflows",
         {g::tensor("h", {1ull << 32, 1ull << 32, 2}, g::kTensorF32, 0)},
         "",
         kU64Max,
         kU64Max,
         kU64Max,
         "[]"},
        {"sums that overflow",
         {g::tensor("a", {1ull << 62}, g::kTensorF32, 0), g::tensor("b", {1ull << 62}, g::kTensorF32, 0),
          g::tensor("c", {1ull << 63}, 99, 0), g::tensor("d", {1ull << 63}, 99, 0)},
         "",
         kU64Max,
         kU64Max,
         std::nullopt,
         "[99]"},
        {"an offset near the top",
         {g::tensor("o", {1}, g::kTensorF32, kU64Max - 2)},
         "",
         1,
         4,
         kU64Max,
         "[]"},
    };
    // "furthest end, not the last": "a" is 8 F16 at offset 64 and ends at 80; "b" is 4 F32 at
    // offset 0 and ends at 16, so data_end is data_offset plus 80 and the bytes total 32.
    // "unlisted types": only "b" is sized (12 bytes), while parameters count all 17 elements and
    // 39 and 4 are each listed once in first-seen order.
    for (const auto& c : cases) {
        g::File f;
        f.tensors = c.tensors;
        // The header is kept apart from the trailing data because data_offset and the expected end
        // are measured from its length.
        const std::string header = f.header();
        auto h = read(header + c.data);
        ASSERT_TRUE(h) << c.what << ": " << h.error();
        // The reader's data offset must land exactly where the writer's header bytes stop.
        EXPECT_EQ(h->data_offset, header.size()) << c.what;
        EXPECT_EQ(h->parameter_count, c.parameters) << c.what;
        EXPECT_EQ(h->tensor_bytes, c.bytes) << c.what;
        // A saturated end stays UINT64_MAX rather than being added to the header length, which
        // would wrap; a relative end is shifted by the header length.
        const std::uint64_t end = !c.end              ? header.size() + c.data.size()
                                  : *c.end == kU64Max ? kU64Max
                                                      : header.size() + *c.end;
        EXPECT_EQ(h->data_end, end) << c.what;
        EXPECT_EQ(list(h->unlisted_types), c.unlisted) << c.what;
        // all_types_listed must agree with the unlisted list being empty.
        EXPECT_EQ(h->all_types_listed, c.unlisted == "[]") << c.what;
    }

    // The entries themselves, as stored.
    g::File f;
    // Version 7 is read, unlike versions 0 and 1, which are refused above.
    f.version = 7;
    // The second entry has no dimensions, an unknown type 77 and a nonzero offset, all of which
    // must come back as written.
    f.tensors = {g::tensor("token_embd.weight", {4096, 32000}, g::kTensorQ4K, 0),
                 g::tensor("норма", {}, 77, 123)};
    auto h = read(f.header());
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->version, 7u);
    EXPECT_EQ(h->tensor_count, 2u);
    ASSERT_EQ(h->tensors.size(), 2u);
    EXPECT_EQ(h->tensors[0].name, "token_embd.weight");
    EXPECT_EQ(h->tensors[0].dims, (std::vector<std::uint64_t>{4096, 32000}));
    EXPECT_EQ(h->tensors[0].ggml_type, g::kTensorQ4K);
    EXPECT_EQ(h->tensors[1].name, "норма");
    EXPECT_TRUE(h->tensors[1].dims.empty());
    EXPECT_EQ(h->tensors[1].ggml_type, 77u);
    EXPECT_EQ(h->tensors[1].offset, 123u);
}

// A file of `size` bytes (at least its header) with an F32 tensor of
// `elements` and the facts that settle the quant label.
std::string model_file(std::uint64_t elements, std::size_t size, std::vector<std::string> metadata = {}) {
    // The header length does not depend on `elements`, which lets the summary test compute its
    // expected sizes from a one-element header.
    g::File f;
    f.metadata = std::move(metadata);
    f.tensors = {g::tensor("w", {elements}, g::kTensorF32, 0)};
    std::string bytes = f.header();
    // Zero-fills up to `size`; a size below the header length leaves the header whole and
    // unpadded.
    if (bytes.size() < size) bytes.resize(size, '\0');
    return bytes;
}

// Which problems and warnings the summary reports for complete, small, truncated, empty and
// unsized files, and the size it reports for each.
TEST_F(GgufTest, SummaryProblems) {
    // file_type 15 yields the Q4_K_M label, so the name "model-Q4_K_M.gguf" used below adds no
    // quant warning.
    const std::vector<std::string> q4km = {g::kv("general.file_type", g::kU32, g::u32(15))};
    // Header length of a one-element model file, valid for every model_file call with this
    // metadata.
    const std::size_t h = model_file(1, 0, q4km).size();  // the header alone
    // Three tensors of 1,048,576 elements each with no data after the header; two of the types are
    // unlisted, so the file's true size cannot be checked.
    const std::string unlisted = [&] {
        g::File f;
        f.metadata = q4km;
        f.tensors = {g::tensor("a", {1u << 20}, 39, 0), g::tensor("b", {1u << 20}, 36, 0),
                     g::tensor("c", {1u << 20}, g::kTensorF32, 0)};
        return f.header();
    }();
    // "900 bytes": the table needs h + 4000 bytes (1000 F32 elements), 900 exist, so h + 3100 are
    // missing, and the file is also under the size floor. "1000 bytes short": h + 3000 exist,
    // missing 1000, and no "too small" problem. "small but complete" gets only the size problem,
    // with its full length.
    const struct {
        const char* what;
        std::string bytes;
        std::vector<std::string> problems;
        std::vector<std::string> warnings;
    } cases[] = {
        {"complete", model_file(1000, h + 4000, q4km), {}, {}},
        {"small but complete",
         model_file(10, h + 40, q4km),
         {"файл слишком мал для модели: " + std::to_string(h + 40) + " байт"},
         {}},
        {"900 bytes, tensors beyond",
         model_file(1000, 900, q4km),
         {"файл слишком мал для модели: 900 байт",
          "файл обрезан: по таблице нужно " + std::to_string(h + 4000) + " байт, есть 900 байт (не хватает " +
              std::to_string(h + 3100) + ")"},
         {}},
        {"1000 bytes short",
         model_file(1000, h + 3000, q4km),
         {"файл обрезан: по таблице нужно " + std::to_string(h + 4000) + " байт, есть " +
          std::to_string(h + 3000) + " байт (не хватает 1000)"},
         {}},
        {"no tensors",
         [&] {
             g::File f;
             f.metadata = q4km;
             return f.header() + std::string(2000, '\0');
         }(),
         {"в файле нет тензоров"},
         {}},
        {"unlisted types are never called truncated",
         unlisted,
         {"файл слишком мал для модели: " + std::to_string(unlisted.size()) + " байт"},
         {"неизвестный тип тензора [39, 36]: размер файла не проверен"}},
    };
    for (const auto& c : cases) {
        // The name carries the same quant as the metadata, keeping quant warnings out of these
        // cases.
        auto s = summarize_gguf(put(c.bytes, "model-Q4_K_M.gguf"));
        ASSERT_TRUE(s) << c.what << ": " << s.error();
        EXPECT_EQ(s->size_bytes, c.bytes.size()) << c.what;
        EXPECT_EQ(s->problems, c.problems) << c.what;
        EXPECT_EQ(s->warnings, c.warnings) << c.what;
    }

    // A file that shrank under the reader: its table ends past the length
    // the file system reported.
    const fs::path shrunk = put(model_file(1000, h + 4000, q4km), "model-Q4_K_M.gguf");
    auto header = read_gguf_header(shrunk);
    ASSERT_TRUE(header) << header.error();
    // With 50 bytes reported, the header alone is past the reported end, which adds the third
    // problem after the size and truncation ones: missing is h + 4000 - 50 = h + 3950.
    const auto s = summarize_gguf_header(*header, shrunk, 50);
    EXPECT_EQ(s.problems, (std::vector<std::string>{
                              "файл слишком мал для модели: 50 байт",
                              "файл обрезан: по таблице нужно " + std::to_string(h + 4000) +
                                  " байт, есть 50 байт (не хватает " + std::to_string(h + 3950) + ")",
                              "таблица тензоров выходит за конец файла",
                          }));
}

// How the quant label is picked from metadata and file name, and the order of warnings: unlisted
// types first, then quant mismatch or aggressive quant, then MoE.
TEST_F(GgufTest, QuantLabelAndWarningsInOrder) {
    using g::kv;
    // Helpers building the three metadata entries these cases vary; the order in which they are
    // listed in a case does not matter.
    const auto file_type = [](std::uint32_t t) { return kv("general.file_type", g::kU32, g::u32(t)); };
    const auto experts = [](std::uint32_t n) { return kv("llama.expert_count", g::kU32, g::u32(n)); };
    const auto used = [](std::uint32_t n) { return kv("llama.expert_used_count", g::kU32, g::u32(n)); };
    // Shared ending of the MoE warning; only the expert count and the used count, or "?", before
    // it vary per case.
    const std::string moe_tail =
        " активных на токен. Если веса не влезают в VRAM, вынесите экспертов на CPU через --n-cpu-moe — "
        "модель "
        "запустится, но медленнее";
    // Expected both when file_type is absent and when it is present but gives no label, as with 4
    // below.
    const std::string unknown = "квант не определён: нет general.file_type и метки в имени";
    // The cases show the metadata label winning over the name with a mismatch warning, a
    // lower-case label in the name accepted and upper-cased, and an expert count of 1 not counting
    // as MoE while 2 or more does.
    const struct {
        const char* name;
        std::vector<std::string> metadata;
        std::uint32_t tensor_type;
        std::string quant;
        std::vector<std::string> warnings;
        bool moe = false;
    } cases[] = {
        {"Model-Q4_K_M.gguf", {file_type(15)}, g::kTensorF32, "Q4_K_M", {}},
        {"model-Q5_K_M.gguf",
         {file_type(15)},
         g::kTensorF32,
         "Q4_K_M",
         {"квант в метаданных (Q4_K_M) не совпадает с именем файла (Q5_K_M)"}},
        {"model-f16.gguf", {file_type(1)}, g::kTensorF32, "F16", {}},
        {"model-IQ4_XS.gguf", {file_type(30)}, g::kTensorF32, "IQ4_XS", {}},
        {"model.gguf", {file_type(4)}, g::kTensorF32, "unknown", {unknown}},
        {"model.gguf", {}, g::kTensorF32, "unknown", {unknown}},
        {"model-q4_k_m.gguf", {}, g::kTensorF32, "Q4_K_M", {}},
        {"x-BF16.gguf", {}, g::kTensorF32, "BF16", {}},
        {"x-IQ2_XS.gguf",
         {},
         g::kTensorF32,
         "IQ2_XS",
         {"IQ2_XS — агрессивный квант: качество на reasoning и tool calling может просесть"}},
        {"m-IQ3_XXS.gguf", {}, g::kTensorF32, "IQ3_XXS", {}},
        {"m-iq1_m.gguf",
         {experts(1)},
         g::kTensorF32,
         "IQ1_M",
         {"IQ1_M — агрессивный квант: качество на reasoning и tool calling может просесть"}},
        {"moe.gguf",
         {experts(128)},
         g::kTensorF32,
         "unknown",
         {unknown, "MoE: 128 экспертов, ?" + moe_tail},
         true},
        {"moe-Q8_0.gguf",
         {file_type(7), experts(8), used(2)},
         g::kTensorF32,
         "Q8_0",
         {"MoE: 8 экспертов, 2" + moe_tail},
         true},
        {"all-IQ2_XXS.gguf",
         {file_type(2), used(4), experts(2)},
         39,
         "Q4_0",
         {"неизвестный тип тензора [39]: размер файла не проверен",
          "квант в метаданных (Q4_0) не совпадает с именем файла (IQ2_XXS)",
          "MoE: 2 экспертов, 4" + moe_tail},
         true},
        {"all-IQ2_XXS.gguf",
         {experts(2)},
         39,
         "IQ2_XXS",
         {"неизвестный тип тензора [39]: размер файла не проверен",
          "IQ2_XXS — агрессивный квант: качество на reasoning и tool calling может просесть",
          "MoE: 2 экспертов, ?" + moe_tail},
         true},
    };
    for (const auto& c : cases) {
        g::File f;
        f.metadata = c.metadata;
        // 256 F32 elements need 1024 bytes, under the 2048 zero bytes appended, so tensor size
        // never adds a problem here.
        f.tensors = {g::tensor("w", {256}, c.tensor_type, 0)};
        auto s = summarize_gguf(put(f.header() + std::string(2048, '\0'), c.name));
        ASSERT_TRUE(s) << c.name << ": " << s.error();
        EXPECT_EQ(s->quant, c.quant) << c.name;
        EXPECT_EQ(s->warnings, c.warnings) << c.name;
        EXPECT_EQ(s->is_moe, c.moe) << c.name;
        // put would overwrite a repeated name anyway; the removal keeps no file from an earlier
        // case in the directory.
        fs::remove(dir_ / c.name);
    }
}

// Expected estimates: no weights or only unlisted weights give 1.0; 1 GiB of weights (2^28 F32
// elements) gives 2.0, 4 GiB gives 5.0 and 40 GiB gives 43.0.
TEST_F(GgufTest, VideoMemoryEstimateRaisedToTheNextHalf) {
    const struct {
        const char* what;
        std::vector<std::string> tensors;
        float gib;
    } cases[] = {
        {"no weights", {}, 1.0f},
        {"one byte", {g::tensor("b", {1}, 24, 0)}, 1.0f},
        {"1 GiB", {g::tensor("w", {1u << 28}, g::kTensorF32, 0)}, 2.0f},
        {"4 GiB", {g::tensor("w", {1u << 30}, g::kTensorF32, 0)}, 5.0f},
        {"40 GiB", {g::tensor("w", {1u << 30, 10}, g::kTensorF32, 0)}, 43.0f},
        {"unlisted types weigh nothing", {g::tensor("w", {1u << 30}, 39, 0)}, 1.0f},
    };
    for (const auto& c : cases) {
        auto s = summarize_gguf(put(with_tensors(c.tensors)));
        ASSERT_TRUE(s) << c.what << ": " << s.error();
        // Exact float comparison, so the estimate must land exactly on these values.
        EXPECT_EQ(s->min_vram_gb, c.gib) << c.what;
    }
}

// Paths that must fail before any header is read, or fail on the magic, each with its exact text.
TEST_F(GgufTest, SummaryRefusals) {
    // A named pipe passes an existence check but is not a regular file; mode 0600 keeps it to the
    // test user.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.gguf").c_str(), 0600), 0);
    fs::create_directories(dir_ / "folder.gguf");
    // A regular file with a wrong magic, also used as a non-directory path component below.
    put("GGML" + std::string(100, '\0'), "other.gguf");
    // Opening through the regular file as a directory fails with errno 20; an embedded NUL byte
    // fails with errno 22 and is kept in the reported path.
    const struct {
        fs::path path;
        std::string error;
    } cases[] = {
        {dir_ / "folder.gguf", "это не файл: " + (dir_ / "folder.gguf").string()},
        {dir_ / "fifo.gguf", "это не файл: " + (dir_ / "fifo.gguf").string()},
        {dir_ / "missing.gguf", "не удалось открыть " + (dir_ / "missing.gguf").string() +
                                    ": No such file or directory (os error 2)"},
        {dir_ / "other.gguf" / "x",
         "не удалось открыть " + (dir_ / "other.gguf" / "x").string() + ": Not a directory (os error 20)"},
        {dir_ / "other.gguf", "это не GGUF: неверная сигнатура"},
        {(dir_ / "other.gguf").string() + std::string("\0.gguf", 6),
         "не удалось открыть " + (dir_ / "other.gguf").string() + std::string("\0.gguf", 6) +
             ": Invalid argument (os error 22)"},
    };
    for (const auto& c : cases) {
        auto s = summarize_gguf(c.path);
        // "<summary>" makes an unexpected success show up as a text mismatch.
        EXPECT_EQ(s ? "<summary>" : s.error(), c.error) << c.path;
    }
}

// Adds an application with its own app data and a session, so model_inspect runs through the real
// command table.
class ModelInspectTest : public GgufTest {
protected:
    void SetUp() override {
        GgufTest::SetUp();
        // Base SetUp runs first so dir_ is checked before the app data is opened.
        ASSERT_TRUE(appdata_.open("kelno-model-inspect"));
    }
    void TearDown() override {
        // Teardown runs in reverse: the session ends before its app data closes, and the temporary
        // directory goes last.
        session_.end();
        appdata_.close();
        GgufTest::TearDown();
    }
    CommandResult inspect(const fs::path& path) {
        // The path is pasted into the JSON arguments as is, so the tests use paths that need no
        // escaping.
        return test::run_command(commands::implemented_entries(), app_, "model_inspect",
                                 R"({"path":")" + path.string() + R"("})");
    }

    App app_;
    test::TempAppdata appdata_;
    // Built from app_, so app_ must be declared before it, as it is.
    test::TestSession session_{app_};
};

// The command refuses a signed-out call and answers a signed-in one with the full summary as JSON,
// absent facts as null.
TEST_F(ModelInspectTest, AnswersTheSummaryOfASignedInUser) {
    g::File f;
    f.metadata = {g::kv("general.architecture", g::kString, g::str("llama")),
                  g::kv("general.name", g::kString, g::str("Тест \"7B\"")),
                  g::kv("general.file_type", g::kU32, g::u32(15)),
                  g::kv("llama.expert_count", g::kU32, g::u32(8)),
                  g::kv("llama.expert_used_count", g::kU32, g::u32(2))};
    f.tensors = {g::tensor("w", {10, 3}, g::kTensorF32, 0)};
    // The 120 zero bytes hold the 30 F32 weights exactly, so the only problem is the small file
    // size.
    const std::string bytes = f.header() + std::string(120, '\0');
    const fs::path model = put(bytes, "m-Q4_K_M.gguf");
    const std::string size = std::to_string(bytes.size());

    // Asked before any session exists, the command must answer with the sign-in error instead of a
    // summary.
    EXPECT_EQ(test::error_text("model_inspect", inspect(model)), "требуется вход в Kelno");

    ASSERT_TRUE(session_.begin("u1"));
    // The name's quotes come back escaped, blockCount is null because no block count was stored,
    // and the quant comes from file_type 15, matching the name.
    EXPECT_EQ(
        test::answer_text("model_inspect", inspect(model)),
        R"({"path":")" + model.string() + R"(","sizeBytes":)" + size +
            R"(,"version":3,"tensorCount":1,"architecture":"llama","modelName":"Тест \"7B\"","quant":"Q4_K_M",)"
            R"("fileType":15,"parameterCount":30,"weightsBytes":120,"expertCount":8,"expertUsedCount":2,)"
            R"("blockCount":null,"isMoe":true,"minVramGb":1.0,"problems":["файл слишком мал для модели: )" +
            size +
            R"( байт"],"warnings":["MoE: 8 экспертов, 2 активных на токен. Если веса не влезают в VRAM, )"
            R"(вынесите экспертов на CPU через --n-cpu-moe — модель запустится, но медленнее"]})");

    // Resets to the writer's defaults, which give version 3 as the answer shows, and drops the
    // metadata.
    f = {};
    // 536,870,912 x 3 = 1,610,612,736 parameters, while the unlisted type 39 gives a weights size
    // of 0 and so the minimum estimate.
    f.tensors = {g::tensor("w", {1u << 29, 3}, 39, 0)};
    const fs::path bare = put(f.header(), "bare.gguf");
    EXPECT_EQ(test::answer_text("model_inspect", inspect(bare)),
              R"({"path":")" + bare.string() + R"(","sizeBytes":)" + std::to_string(f.header().size()) +
                  R"(,"version":3,"tensorCount":1,"architecture":null,"modelName":null,"quant":"unknown",)"
                  R"("fileType":null,"parameterCount":1610612736,"weightsBytes":0,"expertCount":null,)"
                  R"("expertUsedCount":null,"blockCount":null,"isMoe":false,"minVramGb":1.0,"problems":)"
                  R"(["файл слишком мал для модели: )" +
                  std::to_string(f.header().size()) +
                  R"( байт"],"warnings":["неизвестный тип тензора [39]: размер файла не проверен",)"
                  R"("квант не определён: нет general.file_type и метки в имени"]})");

    // A directory is refused before any sign-in or header check matters, with the same text
    // summarize_gguf gives.
    EXPECT_EQ(test::error_text("model_inspect", inspect(dir_)), "это не файл: " + dir_.string());
}

}  // namespace
}  // namespace kelno::model_lab
