// The journal of verified digests: what a record accepts and how it stores
// it, the file's exact text, what a reader forgives and what it does not.

#include "model_hashes/hash_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/paths.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"

namespace kelno::model_hashes {
namespace {

namespace fs = std::filesystem;

const std::string kDigest(64, 'a');
const std::string kOther = std::string(63, '0') + "1";

class HashStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::make_temp_dir("kelno-hashes");
        ASSERT_FALSE(dir_.empty());
        root_ = dir_ / "Kelno";  // not made yet: the first record makes it
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path file() const { return root_ / "models.lock.json"; }

    fs::path dir_;
    fs::path root_;
};

// The record is called with the digest in upper case and wrapped in two spaces, a tab and a
// newline. It is stored trimmed and lower-cased, so it equals kDigest. The data root does not
// exist beforehand, so this call also shows that a record creates the missing folder.
TEST_F(HashStoreTest, FirstRecordMakesFolderAndNormalisesDigest) {
    // The store stamps verified_at from its own clock. Taking the time just before recording and
    // again after lets the stamp be checked without knowing its exact value.
    const auto before = unix_now_secs();
    ASSERT_TRUE(record_model_hash(root_, "Model.gguf", "  " + std::string(64, 'A') + "\t\n", 42, "local"));
    const auto entry = lookup_model_hash(root_, "Model.gguf");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->sha256, kDigest);
    EXPECT_EQ(entry->size_bytes, 42u);
    EXPECT_EQ(entry->source, "local");
    EXPECT_GE(entry->verified_at, before);
    EXPECT_LE(entry->verified_at, unix_now_secs());
    // Names are compared byte for byte.
    EXPECT_FALSE(lookup_model_hash(root_, "model.gguf"));
    // The failed lookup of "model.gguf" added nothing to the store. It still holds one entry.
    EXPECT_EQ(load_model_hash_store(root_).models.size(), 1u);
}

TEST_F(HashStoreTest, RefusedInputLeavesFileAlone) {
    // This first record creates the file. Each refused call below can then be checked to leave its
    // bytes exactly as they were.
    ASSERT_TRUE(record_model_hash(root_, "keep.gguf", kDigest, 1, std::nullopt));
    const std::string before = test::read_file(file());
    struct Case {
        std::string name;
        std::string digest;
        const char* error;
    };
    const char* kName = "недопустимое имя модели для журнала";
    const char* kHex = "SHA-256 должен быть 64 шестнадцатеричных символа";
    // There are eight name cases: a forward slash, a backslash, a drive prefix, ".", "..", an
    // empty name and an embedded NUL. The NUL case is built with an explicit length of 7 so the
    // NUL survives. The "../x.gguf" case also carries a bad digest and still gets the name error.
    // The digest cases are 63 and 65 characters, a non-hex "g", and an inner space, which shows
    // that whitespace is only trimmed at the ends.
    const Case cases[] = {
        {"a/b.gguf", kDigest, kName},
        {"a\\b.gguf", kDigest, kName},
        {"C:m.gguf", kDigest, kName},
        {".", kDigest, kName},
        {"..", kDigest, kName},
        {"", kDigest, kName},
        {std::string("m\0.gguf", 7), kDigest, kName},
        {"../x.gguf", "bad", kName},  // the name is checked first
        {"m.gguf", std::string(63, 'a'), kHex},
        {"m.gguf", std::string(65, 'a'), kHex},
        {"m.gguf", std::string(63, 'a') + "g", kHex},
        {"m.gguf", std::string(32, 'a') + " " + std::string(31, 'a'), kHex},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.digest);
        // Size 5 and source "local" differ from the stored entry. Any write would therefore change
        // the file's text, and the check below would catch it.
        auto r = record_model_hash(root_, c.name, c.digest, 5, "local");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(test::read_file(file()), before);
    }
    // Dots inside a name and a name without extension are plain.
    EXPECT_TRUE(record_model_hash(root_, "m..gguf", kDigest, 1, std::nullopt));
    // A name with no extension is accepted, so the journal does not require ".gguf". The "m..gguf"
    // call above shows the same for a doubled dot.
    EXPECT_TRUE(record_model_hash(root_, "model", kDigest, 1, std::nullopt));
}

TEST_F(HashStoreTest, FileTextIsSortedPrettyAndReplacesWholeEntries) {
    // The order is b, a, A, then a again. "A.gguf" and "a.gguf" stay separate keys. The fourth
    // call replaces every field of "a.gguf" (digest, size 7, source), with nothing merged from the
    // old entry.
    ASSERT_TRUE(record_model_hash(root_, "b.gguf", kDigest, 3, "org/repo"));
    ASSERT_TRUE(record_model_hash(root_, "a.gguf", kDigest, 2, std::nullopt));
    ASSERT_TRUE(record_model_hash(root_, "A.gguf", kDigest, 1, "local"));
    ASSERT_TRUE(record_model_hash(root_, "a.gguf", kOther, 7, "manual-verify"));

    Store store = load_model_hash_store(root_);
    // Every verified_at is set to 9 so the expected text does not depend on the clock.
    for (auto& [name, entry] : store.models) entry.verified_at = 9;
    // This is the sha256 line with four leading spaces. The expected text adds two more before it
    // to reach the six-space field indent.
    const std::string a = R"(    "sha256": ")" + kDigest + "\",\n";
    // Keys are ordered byte by byte, so "A.gguf" (0x41) comes before "a.gguf" (0x61), which comes
    // before "b.gguf". The indent is two spaces per level. Fields appear as sha256, sizeBytes,
    // source, verifiedAt. There is no trailing newline.
    const std::string expected =
        "{\n  \"models\": {\n"
        "    \"A.gguf\": {\n  " +
        a +
        "      \"sizeBytes\": 1,\n      \"source\": \"local\",\n      \"verifiedAt\": 9\n    },\n"
        "    \"a.gguf\": {\n      \"sha256\": \"" +
        kOther + "\",\n" +
        "      \"sizeBytes\": 7,\n      \"source\": \"manual-verify\",\n      \"verifiedAt\": 9\n    },\n"
        "    \"b.gguf\": {\n  " +
        a +
        "      \"sizeBytes\": 3,\n      \"source\": \"org/repo\",\n      \"verifiedAt\": 9\n    }\n"
        "  }\n}";
    EXPECT_EQ(serialize_model_hash_store(store), expected);
    // An empty store renders its models object as "{}" on the same line.
    EXPECT_EQ(serialize_model_hash_store({}), "{\n  \"models\": {}\n}");
    // What the file holds is what the store renders.
    EXPECT_EQ(test::read_file(file()), serialize_model_hash_store(load_model_hash_store(root_)));
}

TEST_F(HashStoreTest, ReaderForgivesOnlyWhatTheFormatAllows) {
    // This is one compact, valid entry with no source field. The cases splice it in, and the
    // readable ones must give back exactly kDigest, size 5, no source, time 7.
    const std::string entry = R"("sha256":")" + kDigest + R"(","sizeBytes":5,"verifiedAt":7)";
    struct Case {
        const char* what;
        std::string text;
        bool readable;
    };
    // A repeated model name is forgiven, and the later one wins over the entry whose digest is
    // "z". A repeated "models" key or a repeated field inside one entry makes the whole file
    // unreadable. So does a missing field, a size given as a string, trailing text, or bytes that
    // are not UTF-8.
    const Case cases[] = {
        {"source missing, unknown keys", R"({"x":1,"models":{"m.gguf":{)" + entry + R"(,"y":[1]}}})", true},
        {"source null", R"({"models":{"m.gguf":{)" + entry + R"(,"source":null}}})", true},
        {"name twice: later wins",
         R"({"models":{"m.gguf":{"sha256":"z","sizeBytes":1,"verifiedAt":1},"m.gguf":{)" + entry + "}}}",
         true},
        {"no verifiedAt", R"({"models":{"m.gguf":{"sha256":"a","sizeBytes":5}}})", false},
        {"models twice", R"({"models":{},"models":{"m.gguf":{)" + entry + "}}}", false},
        {"key twice in entry", R"({"models":{"m.gguf":{)" + entry + R"(,"sizeBytes":5}}})", false},
        {"wrong type", R"({"models":{"m.gguf":{"sha256":"a","sizeBytes":"5","verifiedAt":7}}})", false},
        {"text after the root", R"({"models":{"m.gguf":{)" + entry + "}}} x", false},
        {"not UTF-8", "{\"models\":{\"m\xff.gguf\":{" + entry + "}}}", false},
        {"not JSON", "nonsense", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the file with raw text, so no state carries over from the previous
        // case.
        test::write_file(file(), c.text);
        const auto found = lookup_model_hash(root_, "m.gguf");
        ASSERT_EQ(found.has_value(), c.readable);
        if (!c.readable) {
            // An unreadable file loads as an empty store rather than failing. This is why the
            // lookup above simply finds nothing.
            EXPECT_TRUE(load_model_hash_store(root_).models.empty());
            continue;
        }
        EXPECT_EQ(*found, (ModelHash{kDigest, 5, std::nullopt, 7}));
    }
    // A broken file gives way to a file with only the new entry; a null
    // source is written back as null.
    test::write_file(file(), "nonsense");
    // Recording over an unreadable file succeeds and discards the old text. The new file holds
    // only "n.gguf".
    ASSERT_TRUE(record_model_hash(root_, "n.gguf", kDigest, 1, std::nullopt));
    // The pretty form writes ": " after keys. This search finds the nullopt source written as JSON
    // null.
    EXPECT_NE(test::read_file(file()).find("\"source\": null"), std::string::npos);
    EXPECT_EQ(load_model_hash_store(root_).models.size(), 1u);
}

TEST_F(HashStoreTest, FailedWriteKeepsOldFile) {
    ASSERT_TRUE(record_model_hash(root_, "keep.gguf", kDigest, 1, std::nullopt));
    const std::string before = test::read_file(file());
    // The store's path taken by a folder makes the rename fail.
    const fs::path other = dir_ / "other";
    // The folder gets a child "x" so it is not empty. The final rename of the written file onto
    // that path then fails.
    fs::create_directories(other / "models.lock.json" / "x");
    EXPECT_FALSE(record_model_hash(other, "m.gguf", kDigest, 1, std::nullopt));
    // A data root that is a file cannot be made.
    test::write_file(dir_ / "plain", "x");
    // The parent of "Kelno" is a regular file, so the data root cannot be created.
    auto r = record_model_hash(dir_ / "plain" / "Kelno", "m.gguf", kDigest, 1, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("os error"), std::string::npos);
    // Neither failure touched the journal under root_.
    EXPECT_EQ(test::read_file(file()), before);
}

}  // namespace
}  // namespace kelno::model_hashes
