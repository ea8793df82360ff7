// Attachments through the real command entries: the stored file and its
// name, the row, the chunks of text types, the 50 MiB limit, the argument
// errors of the one-pass payload reader (word for word those of the bridge's
// parsed tree), deleting, and the block that names a message's attachments.

#include "chat/attachments.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/command_entries.hpp"
#include "chat/attachment_payload.hpp"
#include "core/session_store.hpp"
#include "foundation/digest.hpp"
#include "foundation/json.hpp"
#include "memory/memory_db.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::chat {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The delete test expects this error in two cases: when a stored path no longer resolves to a
// file, and when it leads outside the profile.
constexpr std::string_view kOutside = "путь вложения находится вне профиля пользователя";

// Appends the bytes as a JSON array of integers.
void append_data(std::string& out, std::string_view bytes) {
    // The 256 decimal spellings are built once on first use, so a 50 MiB payload is written by
    // table lookup instead of one to_string call per byte.
    static const std::vector<std::string> numbers = [] {
        std::vector<std::string> v;
        for (int b = 0; b < 256; ++b) v.push_back(std::to_string(b));
        return v;
    }();
    // Each byte needs at most three digits plus a comma, and the brackets add two characters. For
    // example, 3 bytes reserve 14 characters, so the string never has to grow while appending.
    out.reserve(out.size() + bytes.size() * 4 + 2);
    out += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        // The cast to unsigned char keeps bytes above 0x7F in the 0..255 range of the table;
        // indexing with a plain char could go negative where char is signed.
        out += numbers[static_cast<unsigned char>(bytes[i])];
    }
    out += ']';
}

// Gives the same array text as a string of its own. reading() uses it so that byte contents
// compare as text.
std::string data_text(std::string_view bytes) {
    std::string out;
    append_data(out, bytes);
    return out;
}

std::string add_payload(std::string_view name, std::string_view mime, std::string_view bytes) {
    // Name and mime go through Json::dump, so quotes and backslashes in them are escaped. Only the
    // data array is built by hand, for speed.
    std::string out = R"({"name":)" + Json(name).dump() + R"(,"mime":)" + Json(mime).dump() + R"(,"data":)";
    append_data(out, bytes);
    out += '}';
    return out;
}

// A bare attachment_add invocation, used to call the payload readers directly without the command
// table or a session.
Invocation call_of(std::string payload) {
    Invocation inv;
    inv.name = "attachment_add";
    inv.payload = std::move(payload);
    return inv;
}

// What a reading gave, comparable: the error, or the arguments.
std::string reading(const Result<AttachmentUpload>& r) {
    // The "error: " prefix keeps an error from comparing equal to a success with similar text. The
    // " over" marker makes the limit flag part of the comparison.
    if (!r) return "error: " + r.error();
    return "name=" + r->name + " mime=" + r->mime + " bytes=" + data_text(r->bytes) +
           (r->over_limit ? " over" : "");
}

// Each test gets its own temporary app data folder, a session for u1 and that user's profile
// folder. Commands run through the real implemented_entries table.
class AttachmentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appdata_.open("kelno-attachments"));
        ASSERT_TRUE(session_.begin("u1"));
        // The handle is taken after begin, so paths() refers to u1's profile for the rest of the
        // test.
        account_ = account_of(app_).value();
        // The profile folder exists before any command runs, so tests can open the memory database
        // or place files such as the symlink under it.
        fs::create_directories(paths().profile_dir);
    }
    // Runs in the reverse order of SetUp: the session ends before its app data folder goes away.
    void TearDown() override {
        session_.end();
        appdata_.close();
    }

    const UserPaths& paths() const { return account_->paths(); }
    void session_end() { session_.end(); }
    fs::path appdata_dir() const { return appdata_.dir(); }

    CommandResult run(std::string_view name, std::string payload) {
        return test::run_command(commands::implemented_entries(), app_, name, std::move(payload));
    }
    // Runs attachment_add and returns the parsed answer. On failure it records the error with the
    // name sent and returns a null Json.
    Json add(std::string_view name, std::string_view bytes, std::string_view mime = "text/plain") {
        auto r = run("attachment_add", add_payload(name, mime, bytes));
        EXPECT_TRUE(r) << name << ": " << r.error();
        return r ? Json::parse(*r) : Json();
    }
    CommandResult remove(const std::string& id) { return run("attachments_delete", Json{{"id", id}}.dump()); }

    // Each call opens its own connection, which closes when the caller's copy goes out of scope.
    // Queries therefore see what the commands have committed.
    sqlite::Db db() {
        auto db = memory::open_memory_db(paths().memory_db);
        EXPECT_TRUE(db) << db.error();
        return std::move(*db);
    }
    // Returns -1 when the query fails or yields no row, after recording the failure.
    std::int64_t count(const std::string& sql) {
        auto d = db();
        auto row = d.query_row<std::int64_t>(sql);
        EXPECT_TRUE(row && *row) << (row ? "" : row.error());
        return row && *row ? std::get<0>(**row) : -1;
    }
    // Returns nullopt when no row has the id; the tests use this to see that a delete removed its
    // row.
    std::optional<std::string> stored_path(const std::string& id) {
        auto d = db();
        auto row = d.query_row<std::string>("SELECT path FROM attachments WHERE id = ?1", id);
        return row && *row ? std::optional(std::get<0>(**row)) : std::nullopt;
    }

    App app_;
    AccountHandle account_;

private:
    test::TempAppdata appdata_;
    // Declared after app_, which is initialized first and passed in here.
    test::TestSession session_{app_};
};

TEST_F(AttachmentsTest, TheFileIsStoredUnderItsDigestWithACleanNameAndTheRowAndAnswerSayTheSame) {
    const std::string id = sha256_hex("hi");
    // The name mixes backslash and slash separators, and only the part after the last one is kept.
    // The empty mime is passed through as given.
    auto r = run("attachment_add", add_payload("docs\\sub/notes.TXT", "", "hi"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, R"({"id":")" + id +
                      R"(","name":"notes.TXT","mime":"","sizeBytes":2,"path":"attachment://)" + id +
                      R"(","indexed":true})");
    // Files are laid out as attachments_dir / digest / cleaned name.
    const fs::path file = paths().attachments_dir / id / "notes.TXT";
    EXPECT_EQ(test::read_file(file), "hi");

    auto d = db();
    auto row = d.query_row<std::string, std::string, std::string, std::string, std::int64_t, std::string,
                           std::int64_t, std::string>(
        "SELECT id, name, mime, path, size_bytes, sha256, indexed, created_at FROM attachments");
    ASSERT_TRUE(row && *row);
    const auto& [rid, name, mime, path, size, sha, indexed, created] = **row;
    EXPECT_EQ(rid, id);
    EXPECT_EQ(name, "notes.TXT");
    EXPECT_EQ(mime, "");  // as sent, not the column's default
    EXPECT_EQ(path, file.string());
    EXPECT_EQ(size, 2);
    EXPECT_EQ(sha, id);
    EXPECT_EQ(indexed, 1);
    EXPECT_FALSE(created.empty());
}

// In these cases ?, * and : each become one underscore, and so does every non-ASCII code point:
// five Cyrillic letters give five underscores, the emoji gives one. Names that end up empty, ".",
// ".." or only a folder fall back to attachment. Indexing depends on the last extension alone,
// whatever its case: md, json, txt, yaml, yml, csv, log and toml are indexed, png and bak are not.
// A leading dot with no other dot, as in .txt, counts as no extension, while ..txt has one.
TEST_F(AttachmentsTest, NamesAreCleanedAndTheirLastExtensionDecidesIndexing) {
    const struct {
        std::string sent;
        std::string stored;
        bool indexed;
    } cases[] = {
        {"a/b/c/report.md", "report.md", true},
        {"C:\\Users\\me\\data.json", "data.json", true},
        {"абвгд.txt", "_____.txt", true},
        {"emoji😀 name.yaml", "emoji_ name.yaml", true},
        {"a?b*c:d.csv", "a_b_c_d.csv", true},
        {"keep -._ chars.LOG", "keep -._ chars.LOG", true},
        {"conf.TOML", "conf.TOML", true},
        {"x.Yml", "x.Yml", true},
        {"", "attachment", false},
        {".", "attachment", false},
        {"..", "attachment", false},
        {"folder/", "attachment", false},
        {"folder\\..", "attachment", false},
        {"notes.txt.bak", "notes.txt.bak", false},
        {"README", "README", false},
        {".txt", ".txt", false},
        {"..txt", "..txt", true},
        {"trailing.", "trailing.", false},
        {"image.png", "image.png", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Different bytes for each case, so each has a folder of its own.
        const std::string bytes = "case " + std::to_string(n++);
        // Each case gets its own bytes, so every case lands in a separate digest folder and no
        // file overwrites another.
        const Json got = add(c.sent, bytes);
        EXPECT_EQ(got["name"], c.stored) << c.sent;
        EXPECT_EQ(got["indexed"], c.indexed) << c.sent;
        // Reading back under the digest of each case's bytes shows the file on disk carries the
        // same cleaned name the answer reported.
        EXPECT_EQ(test::read_file(paths().attachments_dir / sha256_hex(bytes) / c.stored), bytes) << c.sent;
    }
}

TEST_F(AttachmentsTest, TextIsCutIntoSearchableChunksUnlessItIsNotUtf8) {
    // Three paragraphs separated by blank lines; the middle one is 1206 characters and alone needs
    // two chunks, so four chunks are expected in all.
    const std::string text =
        "Кошка спит на окне.\n\n" + std::string(1200, 'x') + " хвост\n\nСобака лает во дворе.";
    const Json got = add("заметки.md", text);
    const std::string id = got["id"];
    const std::string source = *stored_path(id);

    {
        auto d = db();
        // The full-text table is joined on rowid = document id, so a match on one word yields the
        // document row whose content holds it.
        auto stmt = d.prepare(
            "SELECT d.chunk_index, d.title, d.source, d.content FROM memory_documents d "
            "JOIN memory_fts f ON f.rowid = d.id WHERE memory_fts MATCH ?1 ORDER BY d.id");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind_all(std::string("Собака")));
        auto hit = stmt->next_row<std::int64_t, std::string, std::string, std::string>();
        ASSERT_TRUE(hit && *hit);
        const auto& [index, title, src, content] = **hit;
        EXPECT_EQ(title, "_______.md");
        EXPECT_EQ(src, source);
        EXPECT_EQ(content, "Собака лает во дворе.");
        EXPECT_EQ(index, 3);  // after the first paragraph, 1000 x, and 200 x with "хвост"
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_documents"), 4);

    // Not UTF-8: stored and marked indexed, but no chunk.
    const Json bad = add("broken.txt", std::string("\xff\xfe text", 7));
    EXPECT_EQ(bad["indexed"], true);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_documents"), 4);

    // Empty: the digest of nothing, an empty file, no chunk.
    const Json empty = add("empty.txt", "");
    // Zero bytes of content give the SHA-256 digest of empty input as id, a size of 0 and an empty
    // file that still exists.
    EXPECT_EQ(empty["id"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(empty["sizeBytes"], 0);
    EXPECT_TRUE(fs::exists(paths().attachments_dir / std::string(empty["id"]) / "empty.txt"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_documents"), 4);
}

// The row is keyed by the content digest, so adding the same bytes again under any name updates
// that one row. Its path follows the latest name.
TEST_F(AttachmentsTest, TheSameBytesTwiceAreOneRowNamingTheLatestFile) {
    const Json first = add("a.bin", "same");
    const Json again = add("a.bin", "same");
    EXPECT_EQ(first["id"], again["id"]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 1);

    add("b.bin", "same");
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 1);
    const fs::path folder = paths().attachments_dir / std::string(first["id"]);
    EXPECT_EQ(*stored_path(first["id"]), (folder / "b.bin").string());
    EXPECT_TRUE(fs::exists(folder / "a.bin"));  // the older file stays
}

// Peak RSS and current RSS in kB, from /proc/self/status.
std::pair<long, long> rss_kb() {
    // Reads Linux's /proc/self/status. Either value stays -1 when its field is missing, for
    // example on a system without /proc.
    std::ifstream in("/proc/self/status");
    std::string line;
    long hwm = -1, rss = -1;
    while (std::getline(in, line)) {
        // substr(6) drops the six-character label. stol skips the leading spaces and stops at the
        // " kB" suffix.
        if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    }
    return {hwm, rss};
}

TEST_F(AttachmentsTest, FiftyMebibytesAreAcceptedAndOneByteMoreIsRefused) {
    // Random bytes: the text is as long as a real file's (some 3.6 characters a byte).
    std::mt19937 gen(7);
    // Exactly kAttachmentLimit bytes, the largest size that must be accepted.
    std::string bytes(kAttachmentLimit, '\0');
    for (char& b : bytes) b = static_cast<char>(gen() & 0xFF);
    std::string payload = add_payload("big.bin", "application/octet-stream", bytes);
    // The digest is taken before the buffer is freed, so only the payload text stays in memory
    // while peak memory is measured.
    const std::string id = sha256_hex(bytes);
    bytes.clear();
    bytes.shrink_to_fit();

    {
        // Reset the peak (clear_refs 5), then measure the reading alone.
        const Invocation inv = call_of(payload);
        // On Linux, writing 5 to clear_refs resets VmHWM to the current RSS. The peak read
        // afterwards then covers only the read in between.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = rss_kb().second;
        const auto t0 = std::chrono::steady_clock::now();
        auto upload = read_attachment_upload(inv);
        const auto t1 = std::chrono::steady_clock::now();
        // Peak minus the RSS taken before gives the growth during the read. These timings and
        // sizes are printed, not asserted.
        const long peak = rss_kb().first;
        ASSERT_TRUE(upload) << upload.error();
        EXPECT_EQ(upload->bytes.size(), kAttachmentLimit);
        EXPECT_FALSE(upload->over_limit);
        std::printf(
            "[ measure  ] %zu bytes of payload text read in %lld ms; peak RSS growth %ld kB\n",
            payload.size(),
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()),
            peak - before);
    }
    {
        // And the whole command (the payload handed over, as the bridge does).
        std::string handed = payload;
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = rss_kb().second;
        const auto t0 = std::chrono::steady_clock::now();
        // Moved in, so the command owns the payload text as it does when the bridge hands it over.
        auto r = run("attachment_add", std::move(handed));
        const auto t1 = std::chrono::steady_clock::now();
        const long peak = rss_kb().first;
        ASSERT_TRUE(r) << r.error();
        std::printf(
            "[ measure  ] attachment_add of 50 MiB: %lld ms; peak RSS growth %ld kB\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()),
            peak - before);
        EXPECT_EQ(Json::parse(*r)["id"], id);
        EXPECT_EQ(fs::file_size(paths().attachments_dir / id / "big.bin"), kAttachmentLimit);
    }

    // One element more (and many more): refused, nothing written.
    payload.insert(payload.size() - 2, ",0");
    // The database size is recorded first, so the refusal can be shown to change nothing in it.
    const auto before = fs::file_size(paths().memory_db);
    auto over = run("attachment_add", payload);
    EXPECT_EQ(test::error_or_answer(over), "вложение больше лимита 50 МБ");
    // The reader does not fail on too much data. It keeps the first kAttachmentLimit + 1 bytes,
    // sets over_limit and stops growing even with three more elements. The refusal above therefore
    // comes after reading.
    payload.insert(payload.size() - 2, ",1,2,3");
    auto read = read_attachment_upload(call_of(std::move(payload)));
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->over_limit);
    EXPECT_EQ(read->bytes.size(), kAttachmentLimit + 1);
    // Still only the 50 MiB row written earlier.
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 1);
    EXPECT_EQ(fs::file_size(paths().memory_db), before);
}

TEST_F(AttachmentsTest, ArgumentErrorsReadAsTheBridgesOwn) {
    // Errors about one field's value are framed with the field and the command. Missing keys and
    // syntax errors carry no frame.
    const std::string frame = "invalid args `data` for command `attachment_add`: ";
    auto with_data = [](const std::string& data) {
        return std::string(R"({"name":"a.txt","mime":"text/plain","data":)") + data + "}";
    };
    // The first bad element decides: [1,256,"x"] reports 256. A fraction, an exponent or -0 makes
    // a floating point, printed with ".0" (1e2 becomes 100.0). Fields are checked name, mime,
    // data, so a bad mime is reported before a bad data. For syntax errors the column is where
    // parsing stopped. The prefix up to the colon after "data" is 43 characters, so in [1,2,] the
    // closing bracket is column 49.
    const std::pair<std::string, std::string> cases[] = {
        {with_data("[1,256]"), frame + "invalid value: integer `256`, expected u8"},
        {with_data("[1,256,\"x\"]"), frame + "invalid value: integer `256`, expected u8"},
        {with_data("[-1]"), frame + "invalid value: integer `-1`, expected u8"},
        {with_data("[1000]"), frame + "invalid value: integer `1000`, expected u8"},
        {with_data("[4294967296]"), frame + "invalid value: integer `4294967296`, expected u8"},
        {with_data("[1.5]"), frame + "invalid type: floating point `1.5`, expected u8"},
        {with_data("[1e2]"), frame + "invalid type: floating point `100.0`, expected u8"},
        {with_data("[-0]"), frame + "invalid type: floating point `-0.0`, expected u8"},
        {with_data("[\"7\"]"), frame + "invalid type: string \"7\", expected u8"},
        {with_data("[null]"), frame + "invalid type: null, expected u8"},
        {with_data("[true]"), frame + "invalid type: boolean `true`, expected u8"},
        {with_data("[[1]]"), frame + "invalid type: sequence, expected u8"},
        {with_data("[{}]"), frame + "invalid type: map, expected u8"},
        {with_data("\"abc\""), frame + "invalid type: string \"abc\", expected a sequence"},
        {with_data("null"), frame + "invalid type: null, expected a sequence"},
        {with_data("{}"), frame + "invalid type: map, expected a sequence"},
        {with_data("7"), frame + "invalid type: integer `7`, expected a sequence"},
        {R"({"name":"a","mime":"m"})", "command attachment_add missing required key data"},
        {R"({"mime":"m","data":[1]})", "command attachment_add missing required key name"},
        {R"({"name":"a","mime":5,"data":[999]})",
         "invalid args `mime` for command `attachment_add`: invalid type: integer `5`, expected a string"},
        {R"({"name":["a"],"data":[999]})",
         "invalid args `name` for command `attachment_add`: invalid type: sequence, expected a string"},
        {"[1]", "command attachment_add missing required key name"},
        // the last of a repeated key counts
        {R"({"name":"a","mime":"m","data":[999],"data":"x"})",
         frame + "invalid type: string \"x\", expected a sequence"},
        // not JSON: the parser's message, wherever the fault is
        {with_data("[1,2,]"), "trailing comma at line 1 column 49"},
        {with_data("[1,2"), "expected `,` or `]` at line 1 column 48"},
        {R"({"name":"a.txt","mime":"text/plain","data":[1,2)",
         "EOF while parsing a list at line 1 column 47"},
        {with_data("[01]"), "invalid number at line 1 column 46"},
        {with_data("[1,256]") + "x", "trailing characters at line 1 column 52"},
        {"{\n\"name\":\"a\",\n\"data\":[1,\n2,\n3 4]}", "expected `,` or `]` at line 5 column 3"},
    };
    // Each case goes through both the real command and the parsed-tree reader, and both must give
    // the same text.
    for (const auto& [payload, expected] : cases) {
        EXPECT_EQ(test::error_or_answer(run("attachment_add", payload)), expected) << payload;
        // the parsed tree of the bridge answers the same
        EXPECT_EQ(reading(read_attachment_upload_parsed(call_of(payload))), "error: " + expected) << payload;
    }
}

// Broken and odd texts of every kind: the one-pass reader and the bridge's
// parsed tree give the same answer, and for text that is not JSON that is
// the parser's own message.
TEST(AttachmentPayload, TheOnePassReaderAnswersAsTheParsedTree) {
    auto repeat = [](std::string_view piece, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += piece;
        return s;
    };
    // Data fragments covering broken syntax, bad number forms, overflow, faulty string escapes and
    // lone surrogates, and long arrays. They also include nesting depths in pairs one apart, so
    // both sides of a depth limit near there are compared.
    const std::vector<std::string> datas = {
        "[]",
        "[0,255, 1 ,\n 2]",
        "[1,2",
        "[1,2,]",
        "[1 2]",
        "[1,,2]",
        "[,1]",
        "[01]",
        "[1.]",
        "[1e]",
        "[-]",
        "[1e400]",
        "[-1e400]",
        "[1" + repeat("0", 400) + "]",
        "[\"\\ud800\"]",
        "[\"\\udc00\"]",
        "[\"\\ud800\\u0041\"]",
        "[\"\\u12\"]",
        "[\"a\\x\"]",
        "[\"\xff\"]",
        "[\"a\nb\"]",
        "[tru]",
        "[nul]",
        "[1,nulL]",
        "[" + repeat("[", 125) + repeat("]", 125) + "]",
        "[" + repeat("[", 126) + repeat("]", 126) + "]",
        "[1,2," + repeat("[", 200),
        "[" + repeat("7,", 1000) + "7]",
        "[" + repeat("7,", 1000) + "7,]",
        "[" + repeat("7,", 1000) + "x]",
        "[1,{\"a\":[1,2,3],\"b\":{}},3]",
        "[1,{\"a\":[1,2,3],\"b\":{}},3,",
        "[1,{\"a\":[1,2,3] \"b\":{}},3]",
        "[-0.0e-5, 2]",
        "[255,256,-1]",
        "[\"\\ud83d\\ude00\",1]",
        "[1]   ",
        "[1]\n,",
        "[\r\n1\r\n]",
        "[1,2,3]]",
    };
    std::vector<std::string> payloads;
    for (const auto& d : datas) {
        // Each fragment is tried three ways: last on one line, first across several lines (so
        // lines and columns differ), and repeated after a valid data, where the later copy counts.
        payloads.push_back(R"({"name":"n","mime":"m","data":)" + d + "}");
        payloads.push_back("{\n  \"data\": " + d + ",\n  \"name\": \"n\",\n  \"mime\": \"m\"\n}");
        payloads.push_back(R"({"data":[1,2,3],"name":"n","data":)" + d + R"(,"mime":"m"})");
    }
    for (const std::string& whole : std::vector<std::string>{
             "",
             " ",
             "null",
             "[]",
             "{",
             "}",
             "{}}",
             "{,}",
             "{\"a\"}",
             "{\"a\":}",
             "{\"a\":1,}",
             "{a:1}",
             "{} {}",
             "\xef\xbb\xbf{}",
             "{\"\xff\":1}",
             "{\"na\\u006de\":\"x\",\"mime\":\"m\",\"data\":[1]}",
             "{\"name\":\"x\",\"mime\":\"m\",\"data\":[1],\"extra\":[1,2,3,[4,5],{\"a\":[6]}]}",
             "{\"name\":\"x\",\"mime\":\"m\",\"data\":[1],\"extra\":[1,2,3,[4,5],{\"a\":[6]]}",
             "{\"name\":\"x\",\"extra\":" + repeat("[", 127) + repeat("]", 127) + "}",
             "{\"name\":\"x\",\"extra\":" + repeat("[", 126) + repeat("]", 126) + "}",
             repeat("[", 100000),
             repeat("{\"a\":", 1000)}) {
        payloads.push_back(whole);
    }
    for (const auto& p : payloads) {
        Invocation inv = call_of(p);
        const std::string fast = reading(read_attachment_upload(inv));
        EXPECT_EQ(fast, reading(read_attachment_upload_parsed(inv))) << p.substr(0, 300);
        // An empty payload is taken as {}, so it is expected to report a missing key, not a parse
        // error. The parser-message check runs only for texts that fail to parse.
        if (auto parsed = json::parse(p.empty() ? "{}" : p); !parsed) {
            EXPECT_EQ(fast, "error: " + parsed.error()) << p.substr(0, 300);
        }
    }
    // A bytes body is refused as the bridge refuses it.
    Invocation bytes = call_of("");
    // A bytes payload is refused before any value is read, with an error naming the first key,
    // name.
    bytes.bytes_payload = true;
    EXPECT_EQ(
        reading(read_attachment_upload(bytes)),
        "error: command attachment_add expected a value for key name but the IPC call used a bytes payload");
}

// The checks run in a fixed order: arguments first, then the sign-in, then the size limit.
TEST_F(AttachmentsTest, ArgumentsComeBeforeTheSignInAndTheSignInBeforeTheLimit) {
    session_end();
    // Signed out, a bad data value still gets the argument error, because arguments are read
    // before the session is checked.
    EXPECT_EQ(test::error_or_answer(run("attachment_add", R"({"name":"a","mime":"m","data":[256]})")),
              "invalid args `data` for command `attachment_add`: invalid value: integer `256`, expected u8");
    EXPECT_EQ(test::error_or_answer(run("attachment_add", add_payload("a", "m", "x"))),
              "требуется вход в Kelno");
    EXPECT_EQ(test::error_or_answer(run("attachments_delete", R"({"id":"x"})")), "требуется вход в Kelno");
    // A missing id is reported even with nobody signed in.
    EXPECT_EQ(test::error_or_answer(run("attachments_delete", R"({})")),
              "command attachments_delete missing required key id");
}

TEST_F(AttachmentsTest, DeleteRemovesFileAndRowOnlyInsideTheProfile) {
    // Unknown id: null, nothing changes.
    EXPECT_EQ(test::error_or_answer(remove("never-added")), "<ok> null");

    const std::string kept = add("kept.txt", "kept")["id"];
    const std::string gone = add("gone.txt", "gone")["id"];
    const fs::path gone_file = *stored_path(gone);
    EXPECT_EQ(test::error_or_answer(remove(gone)), "<ok> null");
    EXPECT_FALSE(fs::exists(gone_file));
    // Deleting removes the file but leaves its digest folder in place.
    EXPECT_TRUE(fs::is_directory(gone_file.parent_path()));  // the folder stays
    EXPECT_EQ(stored_path(gone), std::nullopt);
    EXPECT_TRUE(stored_path(kept));

    // Removed out of band: refused, the row stays.
    const std::string lost = add("lost.txt", "lost")["id"];
    // The file is removed behind the command's back. Delete then gives the outside-profile error
    // and keeps the row.
    fs::remove(*stored_path(lost));
    EXPECT_EQ(test::error_or_answer(remove(lost)), kOutside);
    EXPECT_TRUE(stored_path(lost));

    // Rows whose path leads out of the profile: refused, nothing removed.
    const fs::path outside = appdata_dir() / "outside.txt";
    // One real file outside the profile, reached three ways: directly, through ".." steps that
    // climb out of attachments_dir, and through a symlink inside attachments_dir.
    test::write_file(outside, "x");
    const fs::path link = paths().attachments_dir / "link.txt";
    fs::create_symlink(outside, link);
    const std::string sneaky[] = {
        outside.string(), (paths().attachments_dir / ".." / ".." / "outside.txt").string(), link.string()};
    for (const std::string& path : sneaky) {
        {
            auto d = db();
            // INSERT OR REPLACE on the fixed id out lets each loop pass overwrite the row forged
            // by the previous one.
            ASSERT_TRUE(
                d.execute("INSERT OR REPLACE INTO attachments (id, name, path, size_bytes, sha256) "
                          "VALUES ('out', 'o', ?1, 1, 'out')",
                          path));
        }
        EXPECT_EQ(test::error_or_answer(remove("out")), kOutside) << path;
        EXPECT_TRUE(fs::exists(outside)) << path;
        EXPECT_EQ(stored_path("out"), path);
    }
    // The symlink itself is also left in place.
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(AttachmentsTest, TheBlockNamesTheKnownAttachmentsInTheOrderAsked) {
    const std::string a = add("a.txt", "aaa", "text/plain")["id"];
    const std::string b = add("b.png", "bb", "image/png")["id"];

    // Unknown ids are skipped. Known ones are listed in the order asked, and a repeated id gets a
    // line for each time it is named.
    auto block = attachments_block(paths(), {b, "unknown", a, b});
    ASSERT_TRUE(block) << block.error();
    EXPECT_EQ(*block,
              "## Вложения текущего запроса\n"
              "- b.png (image/png, 2 bytes): attachment://" +
                  b + "\n- a.txt (text/plain, 3 bytes): attachment://" + a +
                  "\n- b.png (image/png, 2 bytes): attachment://" + b);

    // An empty list and a list of only unknown ids both give nullopt rather than a heading with no
    // lines.
    for (const std::vector<std::string>& none :
         {std::vector<std::string>{}, std::vector<std::string>{"x", "y"}}) {
        auto empty = attachments_block(paths(), none);
        ASSERT_TRUE(empty) << empty.error();
        EXPECT_EQ(*empty, std::nullopt);
    }
}

}  // namespace
}  // namespace kelno::chat
