/*
 * Checks the SHA-256 helpers against known digests: hashing bytes, hashing a file, checking a file
 * against an expected hex string, and a stream fed partly from a file and partly from memory. Each
 * test gets a fresh temporary folder. It also pins the exact error texts: an expected digest that
 * differs in case, whitespace or length is rejected with both digests named, and a file that can't
 * be opened or read reports its path and the OS error with its number.
 */
#include "foundation/digest.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_appdata.hpp"

namespace kelno {
namespace {

namespace fs = std::filesystem;

class DigestTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::make_temp_dir("kelno-digest");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Every call writes the same f.bin, truncating it, so the streamed check below overwrites the
    // full-content file that was hashed just before.
    fs::path file_with(const std::string& content) {
        fs::path p = dir_ / "f.bin";
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        return p;
    }

    fs::path dir_;
};

TEST_F(DigestTest, FilesAndBytesGiveThePublishedDigests) {
    struct Case {
        std::string content;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // One read piece exactly, one byte past it, and several pieces.
        {std::string(1048576, 'a'), "9bc1b2a288b26af7257a36277ae3816a7d4f16e89c1e7e77d0a5c48bad62b360"},
        {std::string(1048577, 'a'), "4a3f0c0c213adea174f9a3d4c13177315b588bdb2e9c1012d3d0bf0453ca0f6a"},
        {std::string(2097155, 'a'), "94444f79251aaf2956ac6d46ef04f4e1cb8aa188d97f21fecd00e068e2b235b2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.size());
        EXPECT_EQ(sha256_hex(c.content), c.digest);
        const fs::path file = file_with(c.content);
        EXPECT_EQ(sha256_file(file).value_or("error"), c.digest);
        EXPECT_TRUE(verify_file_sha256(file, c.digest));

        // Streamed: a file's first half, then the rest in chunks.
        const std::size_t half = c.content.size() / 2;
        // Worked case "abc": half is 1, so the file holds "a" and one update adds "bc", because
        // substr clips the 65537-byte piece. For the empty case the file is empty and no update
        // runs.
        Sha256Stream stream;
        ASSERT_TRUE(stream.update_from_file(file_with(c.content.substr(0, half))));
        for (std::size_t at = half; at < c.content.size(); at += 65537)
            stream.update(c.content.substr(at, 65537));
        EXPECT_EQ(stream.hex(), c.digest);
    }
}

TEST_F(DigestTest, ExpectedDigestIsComparedExactly) {
    const fs::path file = file_with("abc");
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // Each variant differs from the true digest only by case, added whitespace or one missing
    // character, and each must fail with the same message shape naming the expected and the actual
    // digest.
    for (const std::string& expected :
         {std::string("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"), digest + " ",
          digest + "\n", " " + digest, digest.substr(1), std::string()}) {
        EXPECT_EQ(verify_file_sha256(file, expected).error(),
                  "SHA-256 не совпал: ожидался " + expected + ", получен " + digest);
    }
}

TEST_F(DigestTest, UnreadableFilesNameThePath) {
    const fs::path missing = dir_ / "нет.gguf";
    EXPECT_EQ(sha256_file(missing).error(),
              "не удалось открыть " + missing.string() + ": No such file or directory (os error 2)");
    // A failed open surfaces unchanged through the verify call; the expected digest is never
    // compared.
    EXPECT_EQ(verify_file_sha256(missing, "x").error(), sha256_file(missing).error());

    // A name that is not valid UTF-8 is shown with U+FFFD in its place.
    const fs::path odd = dir_ / "bad\xff\xc3name";
    EXPECT_EQ(sha256_file(odd).error(), "не удалось открыть " + dir_.string() +
                                            "/bad\xEF\xBF\xBD\xEF\xBF\xBDname: No such file or "
                                            "directory (os error 2)");

    // A folder opens but cannot be read.
    EXPECT_EQ(sha256_file(dir_).error(),
              "не удалось прочитать " + dir_.string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace kelno
