/*
 * Tests the protected-file layer. protect_data and unprotect_data seal and open strings with a
 * per-user key file, which is created on the first protect. write, read and delete_protected_file
 * keep sealed bytes on disk. Each test runs in a fresh temporary app-data folder from the fixture,
 * so the key and any secrets start out absent. Failures are driven from outside by tampering with
 * bytes, changing key permissions or ownership, lowering the file size limit, or swapping single
 * system calls through FileSystemCalls. Expected errors are compared whole: one of the prefix
 * constants below joined to a cause.
 */
#include "platform/protected_file.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file_io.hpp"
#include "support/temp_appdata.hpp"

namespace kelno::platform {
namespace {

namespace fs = std::filesystem;

// Prefixes the protect and unprotect paths put before each cause; tests join one to the expected
// cause and compare the full error text.
constexpr const char* kProtectFailed = "DPAPI не смог защитить данные: ";
constexpr const char* kUnprotectFailed = "Windows не смог расшифровать данные: ";
// Cause shared by authentication failures: a bit flip, a cut or extra byte, a different key, and a
// file bound to another use all end in this same text.
constexpr const char* kDamaged = "данные повреждены или защищены ключом другого пользователя";
// Default use for tests that do not care about binding; data sealed under it opens only when read
// with the same purpose and account.
constexpr ProtectedUse kUse{.purpose = "test-secret", .account = "u1"};

// Reads the whole file as raw bytes; a missing file yields an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file with exactly these bytes, to plant damaged data or a swapped key; the
// temporary stream closes at the end of the statement, so the bytes are on disk before the next
// call.
void spill(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The system's calls with one replaced by a failure: writes find a full disk,
// or flushes of files (of folders) fail.
FileSystemCalls failing(std::string_view what) {
    // Starts from the real calls, so everything else still works; only the named call is swapped,
    // and an unknown name returns the real set unchanged.
    FileSystemCalls c = system_file_calls();
    if (what == "write") {
        c.write = [](int, const void*, std::size_t) -> ssize_t {
            errno = ENOSPC;
            return -1;
        };
    } else if (what == "file flush") {
        // Fails only for non-directories: a directory fd goes to the real fsync, so the file's own
        // flush fails while a folder flush still succeeds.
        c.fsync = [](int fd) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return system_file_calls().fsync(fd);
            errno = EIO;
            return -1;
        };
    } else if (what == "folder flush") {
        // The opposite split: file flushes succeed and only directory flushes fail.
        c.fsync = [](int fd) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) return system_file_calls().fsync(fd);
            errno = EIO;
            return -1;
        };
    }
    return c;
}

// Permission bits of the path itself, links not followed; 0 when lstat fails, which no expected
// mode equals.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Each test gets its own temporary app-data folder; dir_, key_dir_ and key_file_ say where the key
// is expected inside it.
class ProtectedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appdata_.open("kelno-protected"));
        dir_ = appdata_.dir();
        key_dir_ = dir_ / "Kelno-keys";
        key_file_ = key_dir_ / "protected-files.key";
    }
    void TearDown() override { appdata_.close(); }

    // On failure this records a test failure with the error text, then returns an empty string so
    // the test can go on.
    std::string protect_ok(std::string_view plain) {
        auto p = protect_data(plain, kUse);
        EXPECT_TRUE(p) << p.error();
        return p.value_or("");
    }

    fs::path dir_, key_dir_, key_file_;

private:
    test::TempAppdata appdata_;
};

TEST_F(ProtectedFileTest, RoundTripCreatesPrivateKeyAndFile) {
    // The key location comes from the environment the fixture set up, so it must fall inside the
    // temporary folder.
    EXPECT_EQ(protection_key_file(), key_file_);
    const fs::path file = dir_ / "Kelno" / "deep" / "remembered-session.dpapi";
    // A missing file is not an error: it reads as an empty optional, and deleting it succeeds.
    EXPECT_EQ(read_protected_file(file, kUse).value(), std::nullopt);
    EXPECT_TRUE(delete_protected_file(file));

    // This first write has to create the missing parent folders and, since no key exists yet, the
    // key file as well.
    ASSERT_TRUE(write_protected_file(file, "секрет", kUse));
    EXPECT_EQ(read_protected_file(file, kUse).value(), "секрет");
    EXPECT_EQ(mode_of(file), 0600);
    EXPECT_EQ(mode_of(key_dir_), 0700);
    EXPECT_EQ(mode_of(key_file_), 0600);
    // 32 raw bytes, the length protect_unbound below hands to AES-256-GCM as the key.
    EXPECT_EQ(fs::file_size(key_file_), 32u);
    // The file starts with a fixed four-byte marker and format byte 2, and the plain text never
    // appears in it.
    EXPECT_EQ(slurp(file).substr(0, 5), std::string("KLNP\x02"));
    EXPECT_EQ(slurp(file).find("секрет"), std::string::npos);

    ASSERT_TRUE(write_protected_file(file, "второй", kUse));  // replaces
    EXPECT_EQ(read_protected_file(file, kUse).value(), "второй");
    // Counting the parent folder's entries catches temporary files that a replacing write could
    // leave beside the target.
    const auto leftovers = std::distance(fs::directory_iterator(file.parent_path()), {});
    EXPECT_EQ(leftovers, 1) << "temporary files left behind";

    ASSERT_TRUE(delete_protected_file(file));
    EXPECT_FALSE(fs::exists(file));

    // The same text protected twice differs (fresh nonce) and both open.
    std::string a = protect_ok("token"), b = protect_ok("token");
    EXPECT_NE(a, b);
    EXPECT_EQ(unprotect_data(a, kUse).value(), "token");
    EXPECT_EQ(unprotect_data(b, kUse).value(), "token");
}

TEST_F(ProtectedFileTest, SizeLimitsAreKeptOnBothSides) {
    const fs::path file = dir_ / "limits.dpapi";
    ASSERT_TRUE(write_protected_file(file, "old", kUse));

    // The largest text whose file the reader accepts is written and read back.
    const std::string largest(kMaxProtectedFilePlain, 'x');
    ASSERT_TRUE(write_protected_file(file, largest, kUse));
    EXPECT_EQ(fs::file_size(file), kMaxProtectedFile);
    EXPECT_EQ(read_protected_file(file, kUse).value(), largest);

    // One byte more would make an unreadable file: refused, the file untouched.
    EXPECT_EQ(write_protected_file(file, largest + "x", kUse).error(), "защищаемые данные слишком большие");
    EXPECT_EQ(read_protected_file(file, kUse).value(), largest);

    // protect_data has its own bound, kMaxProtectedPlain, probed at the bound and one past it.
    EXPECT_TRUE(protect_data(std::string(kMaxProtectedPlain, 'y'), kUse));
    EXPECT_EQ(protect_data(std::string(kMaxProtectedPlain + 1, 'y'), kUse).error(),
              "защищаемые данные слишком большие");

    // Files of 0 and of 16385 bytes are refused before unprotecting.
    for (std::size_t size : {std::size_t{0}, kMaxProtectedFile + 1}) {
        spill(file, std::string(size, 'K'));
        EXPECT_EQ(read_protected_file(file, kUse).error(),
                  "защищённый файл повреждён или имеет недопустимый размер")
            << size;
    }

    // An empty secret protects but never reads back as a value.
    ASSERT_TRUE(write_protected_file(file, "", kUse));
    // Sealing an empty string works, but the reader turns an empty result into an error instead of
    // returning "".
    EXPECT_EQ(read_protected_file(file, kUse).error(), "Windows вернул пустой токен Remember Me");
}

TEST_F(ProtectedFileTest, DamagedDataIsRefused) {
    const std::string good = protect_ok("секретный токен");
    // The ciphertext is as long as the plain text, so the fixed overhead covers header, nonce and
    // tag; this text is 29 bytes in UTF-8.
    ASSERT_EQ(good.size(), kProtectionOverhead + std::string("секретный токен").size());
    struct Case {
        const char* what;
        std::function<std::string(std::string)> damage;
        std::string cause;
    };
    // Returns a damage function that toggles the lowest bit of one byte, leaving the length
    // unchanged.
    auto flip = [](std::size_t at) {
        return [at](std::string s) {
            s[at] ^= 0x01;
            return s;
        };
    };
    // Layout assumed by the offsets: bytes 0 to 3 are the marker, byte 4 the format, then the
    // nonce from byte 5, the ciphertext, and the tag at the end, as protect_unbound builds it. A
    // bare 17-byte header, empty input or text without the marker is not recognised as the format
    // at all.
    const std::vector<Case> cases = {
        {"magic", flip(0), "неизвестный формат защищённых данных"},
        {"version",
         [](std::string s) {
             // A format byte no reader knows; the error names the number.
             s[4] = 3;
             return s;
         },
         "неподдерживаемая версия защищённых данных (3)"},
        {"nonce", flip(5), kDamaged},
        {"ciphertext", flip(20), kDamaged},
        {"tag", flip(good.size() - 1), kDamaged},
        {"cut tag",
         [](std::string s) {
             // Dropping the last tag byte leaves a recognisable header, so this fails
             // authentication rather than parsing.
             s.pop_back();
             return s;
         },
         kDamaged},
        {"extra byte", [](std::string s) { return s + "x"; }, kDamaged},
        {"header only", [](std::string s) { return s.substr(0, 17); },
         "неизвестный формат защищённых данных"},
        {"empty", [](std::string) { return std::string(); }, "неизвестный формат защищённых данных"},
        {"plain text", [](std::string) { return std::string(64, 'a'); },
         "неизвестный формат защищённых данных"},
    };
    const fs::path file = dir_ / "damaged.dpapi";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bad = c.damage(good);
        EXPECT_EQ(unprotect_data(bad, kUse).error(), kUnprotectFailed + c.cause);
        // An empty file is refused on size before unprotecting (see the limits test), so the empty
        // case is checked only in memory.
        if (!bad.empty()) {
            spill(file, bad);
            EXPECT_EQ(read_protected_file(file, kUse).error(), kUnprotectFailed + c.cause);
        }
    }

    // Another user's key (here: a different key in place of ours).
    spill(key_file_, std::string(32, '\x5a'));
    EXPECT_EQ(unprotect_data(good, kUse).error(), std::string(kUnprotectFailed) + kDamaged);
}

// What an earlier build wrote: format 1, where only the header is
// authenticated and the file names no use.
std::string protect_unbound(const std::string& key, std::string_view plain) {
    // Layout: five header bytes, a 12-byte nonce, ciphertext of plain's length at offset 17, then
    // a 16-byte tag; the buffer is sized for all of it up front.
    std::string out = "KLNP\x01" + std::string(12, '\x07') + std::string(plain.size() + 16, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    // The nonce is taken from its place in the output buffer, so the file carries exactly the
    // bytes used.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), o + 5);
    // With a null output this feeds only the five header bytes as authenticated data; no use is
    // fed in, which is why such files open under any use.
    EVP_EncryptUpdate(ctx, nullptr, &len, o, 5);
    EVP_EncryptUpdate(ctx, o + 17, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    // GCM final adds no bytes, so nothing is written past the ciphertext; the tag is then stored
    // right after it.
    EVP_EncryptFinal_ex(ctx, o + 17 + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + 17 + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST_F(ProtectedFileTest, AFileReadsOnlyForItsOwnAccountAndPurpose) {
    const fs::path mine = dir_ / "users" / "a" / "external-api-key.dpapi";
    const fs::path theirs = dir_ / "users" / "b" / "external-api-key.dpapi";
    const ProtectedUse a_key{.purpose = "external-api-key", .account = "a"};
    const ProtectedUse b_key{.purpose = "external-api-key", .account = "b"};
    ASSERT_TRUE(write_protected_file(theirs, "ключ B", b_key));
    ASSERT_TRUE(write_protected_file(mine, "ключ A", a_key));
    EXPECT_EQ(read_protected_file(mine, a_key).value(), "ключ A");

    // B's file copied over A's, read as A's: refused like damaged data. So is
    // A's own file read as another kind of secret, or as the program-wide one.
    fs::copy_file(theirs, mine, fs::copy_options::overwrite_existing);
    const std::string refused = std::string(kUnprotectFailed) + kDamaged;
    EXPECT_EQ(read_protected_file(mine, a_key).error(), refused);
    // Puts A's own file back before trying other uses on it.
    ASSERT_TRUE(write_protected_file(mine, "ключ A", a_key));
    // The last two differ from a_key only in how the same characters split between purpose and
    // account; both must be refused, which a plain concatenation of the two fields would not
    // achieve.
    for (const ProtectedUse& other : {ProtectedUse{.purpose = "proxy-password", .account = "a"},
                                      ProtectedUse{.purpose = "external-api-key", .account = ""},
                                      ProtectedUse{.purpose = "external-api-keya", .account = ""}}) {
        EXPECT_EQ(read_protected_file(mine, other).error(), refused) << other.purpose << "/" << other.account;
    }

    // A link is never read through, wherever it points; nor is a FIFO read.
    fs::remove(mine);
    // The link points at B's valid file and is read with B's use, so only the link check can
    // refuse it.
    fs::create_symlink(theirs, mine);
    EXPECT_EQ(read_protected_file(mine, b_key).error(),
              "не удалось прочитать защищённые данные: файл является ссылкой");
    fs::remove(mine);
    // Opening a FIFO for reading blocks until a writer appears, so the reader must refuse it by
    // its type.
    ASSERT_EQ(::mkfifo(mine.c_str(), 0600), 0);
    EXPECT_EQ(read_protected_file(mine, a_key).error(),
              "не удалось прочитать защищённые данные: это не обычный файл");
    fs::remove(mine);

    // Files of the earlier format still read, under any use; a new write
    // makes the bound format.
    spill(mine, protect_unbound(slurp(key_file_), "старый ключ"));
    EXPECT_EQ(read_protected_file(mine, a_key).value(), "старый ключ");
    ASSERT_TRUE(write_protected_file(mine, "старый ключ", a_key));
    // Rewriting produces format 2, bound to a_key again, so b_key is refused once more.
    EXPECT_EQ(slurp(mine)[4], '\x02');
    EXPECT_EQ(read_protected_file(mine, b_key).error(), refused);
}

TEST_F(ProtectedFileTest, ExposedOrForeignKeyIsRefused) {
    // sealed is made while the key is sound, and key keeps its bytes so each case can start from
    // the same key.
    const std::string sealed = protect_ok("x");
    const std::string key = slurp(key_file_);
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directory(elsewhere);

    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string cause;
        // Marks cases that change ownership, which only root may do; they are skipped otherwise.
        bool needs_root = false;
    };
    const std::string k = key_file_.string(), d = key_dir_.string();
    const std::vector<Case> cases = {
        {"key readable by others", [&] { chmod(key_file_.c_str(), 0644); },
         "ключ защищённых файлов " + k +
             " доступен другим пользователям (права 0644); оставьте доступ только владельцу"},
        {"key writable by the group", [&] { chmod(key_file_.c_str(), 0620); },
         "ключ защищённых файлов " + k +
             " доступен другим пользователям (права 0620); оставьте доступ только владельцу"},
        {"key is a link",
         [&] {
             // The real key moves elsewhere behind a symbolic link at the expected path; a reader
             // that followed links would accept it.
             fs::rename(key_file_, elsewhere / "real.key");
             fs::create_symlink(elsewhere / "real.key", key_file_);
         },
         "ключ защищённых файлов " + k + " является ссылкой или не является обычным файлом"},
        {"key is a folder",
         [&] {
             fs::remove(key_file_);
             fs::create_directory(key_file_);
         },
         "ключ защищённых файлов " + k + " является ссылкой или не является обычным файлом"},
        {"key of wrong length", [&] { spill(key_file_, key + "x"); },
         "ключ защищённых файлов " + k + " повреждён"},
        {"folder open to others", [&] { chmod(key_dir_.c_str(), 0755); },
         "папка ключа защищённых файлов " + d +
             " доступна другим пользователям (права 0755); оставьте доступ только владельцу"},
        {"folder is a link",
         [&] {
             fs::rename(key_dir_, elsewhere / "keys");
             fs::create_directory_symlink(elsewhere / "keys", key_dir_);
         },
         "папка ключа защищённых файлов " + d + " является ссылкой или не является каталогом"},
        {"key of another user", [&] { ASSERT_EQ(lchown(key_file_.c_str(), 65534, 65534), 0); },
         "ключ защищённых файлов " + k + " принадлежит другому пользователю", true},
        {"folder of another user", [&] { ASSERT_EQ(lchown(key_dir_.c_str(), 65534, 65534), 0); },
         "папка ключа защищённых файлов " + d + " принадлежит другому пользователю", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0) continue;
        // Each case rebuilds the key folder (0700) and key file (0600) from the saved bytes and
        // checks that sealed opens, so a failure afterwards comes from the arranged change alone.
        fs::remove_all(key_dir_);
        fs::remove_all(elsewhere);
        fs::create_directory(elsewhere);
        ASSERT_EQ(mkdir(key_dir_.c_str(), 0700), 0);
        spill(key_file_, key);
        chmod(key_file_.c_str(), 0600);
        ASSERT_EQ(unprotect_data(sealed, kUse).value(), "x");

        c.arrange();
        // All three entry points must refuse with the same cause, and the refused write must leave
        // no file.
        EXPECT_EQ(protect_data("y", kUse).error(), kProtectFailed + c.cause);
        EXPECT_EQ(unprotect_data(sealed, kUse).error(), kUnprotectFailed + c.cause);
        EXPECT_EQ(write_protected_file(dir_ / "w.dpapi", "y", kUse).error(), kProtectFailed + c.cause);
        EXPECT_FALSE(fs::exists(dir_ / "w.dpapi"));
        // Had a link been followed, a fresh key would have appeared in elsewhere.
        EXPECT_FALSE(fs::exists(elsewhere / "protected-files.key")) << "followed a link";
    }
}

TEST_F(ProtectedFileTest, KeyLocationFollowsTheEnvironment) {
    struct Case {
        const char* appdata;
        const char* xdg;
        const char* home;
        const char* expected;
    };
    // An absolute APPDATA wins; a relative one gives way to an absolute XDG_CONFIG_HOME; an empty
    // or relative XDG falls back to HOME/.config. The folder name is lower-case outside APPDATA.
    const Case cases[] = {
        {"/a", "/x", "/h", "/a/Kelno-keys/protected-files.key"},
        {"rel", "/x", "/h", "/x/kelno-keys/protected-files.key"},
        {"", "rel", "/h", "/h/.config/kelno-keys/protected-files.key"},
        {nullptr, nullptr, "/h", "/h/.config/kelno-keys/protected-files.key"},
    };
    auto set = [](const char* name, const char* v) {
        if (v)
            setenv(name, v, 1);
        else
            unsetenv(name);
    };
    // Only XDG_CONFIG_HOME and HOME are saved and restored here; APPDATA stays as the last case
    // left it.
    std::optional<std::string> xdg, home;
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) xdg = v;
    if (const char* v = std::getenv("HOME")) home = v;
    for (const Case& c : cases) {
        set("APPDATA", c.appdata);
        set("XDG_CONFIG_HOME", c.xdg);
        set("HOME", c.home);
        EXPECT_EQ(protection_key_file(), c.expected);
    }
    set("XDG_CONFIG_HOME", xdg ? xdg->c_str() : nullptr);
    set("HOME", home ? home->c_str() : nullptr);
}

TEST_F(ProtectedFileTest, MissingKeyIsNotInventedOnRead) {
    // Sealing first makes a key exist; removing it must give a not-found error, and reading must
    // create neither a key nor its folder.
    const std::string sealed = protect_ok("x");
    fs::remove(key_file_);
    EXPECT_EQ(unprotect_data(sealed, kUse).error(),
              kUnprotectFailed + std::string("ключ защищённых файлов не найден: ") + key_file_.string());
    EXPECT_FALSE(fs::exists(key_file_));
    fs::remove_all(key_dir_);
    EXPECT_EQ(unprotect_data(sealed, kUse).error(),
              kUnprotectFailed + std::string("ключ защищённых файлов не найден: ") + key_file_.string());
    EXPECT_FALSE(fs::exists(key_dir_));
}

TEST_F(ProtectedFileTest, RacingFirstUsersShareOneKey) {
    std::vector<std::string> sealed(16);
    // The latch releases all 16 threads together so they race to create the first key; every
    // result must open with the one key that stays, and that key must be the folder's only entry.
    std::latch start(static_cast<std::ptrdiff_t>(sealed.size()));
    std::vector<std::thread> threads;
    for (auto& s : sealed) {
        threads.emplace_back([&s, &start] {
            start.arrive_and_wait();
            // A failed protect stores "failed", which cannot unprotect, so the failure shows as a
            // mismatch below.
            s = protect_data("shared", kUse).value_or("failed");
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& s : sealed) EXPECT_EQ(unprotect_data(s, kUse).value_or("unreadable"), "shared");
    EXPECT_EQ(std::distance(fs::directory_iterator(key_dir_), {}), 1) << "temporary key files left";
}

TEST_F(ProtectedFileTest, FailedWritesLeaveTheOldFileWhole) {
    const fs::path file = dir_ / "keys" / "engine-keys.dpapi";
    ASSERT_TRUE(write_protected_file(file, "old secret", kUse));

    // The disk refuses the new content part way (a file size limit stands in
    // for a full disk): the old file must survive whole.
    struct sigaction ignore {
    }, old_action{};
    // Past the size limit the kernel sends SIGXFSZ, which ends the process by default; while it is
    // ignored, the write fails with EFBIG instead.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old_action);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit tiny = old_limit;
    // Eight bytes is less than the marker, format byte and nonce alone, so the new content cannot
    // be written whole.
    tiny.rlim_cur = 8;
    setrlimit(RLIMIT_FSIZE, &tiny);
    auto r = write_protected_file(file, "new secret", kUse);
    // Limit and handler are restored before any assertion, so a failing check cannot leave them in
    // force.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &old_action, nullptr);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "не удалось сохранить защищённые данные: File too large (os error 27)");
    EXPECT_EQ(read_protected_file(file, kUse).value(), "old secret");
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1)
        << "temporary file left behind";

    // Paths that cannot hold a file.
    spill(dir_ / "plain", "x");
    // A regular file in the middle of the path makes folder creation fail with ENOTDIR, reported
    // without the save prefix.
    EXPECT_EQ(write_protected_file(dir_ / "plain" / "sub" / "f.dpapi", "s", kUse).error(),
              "Not a directory (os error 20)");
    // "/" has no parent folder to put a file into.
    EXPECT_EQ(write_protected_file("/", "s", kUse).error(), "не удалось определить папку защищённого файла");
    fs::create_directories(dir_ / "taken" / "inner");
    EXPECT_EQ(write_protected_file(dir_ / "taken", "s", kUse).error(),
              "не удалось сохранить защищённые данные: Is a directory (os error 21)");
    EXPECT_EQ(read_protected_file(dir_ / "taken", kUse).error(),
              "не удалось прочитать защищённые данные: это не обычный файл");
    EXPECT_EQ(delete_protected_file(dir_ / "taken").error(),
              "не удалось удалить защищённые данные: Is a directory (os error 21)");
}

TEST_F(ProtectedFileTest, AFailingDiskKeepsThePreviousFileAndKeyWhole) {
    const fs::path file = dir_ / "Kelno" / "remembered-session.dpapi";
    ASSERT_TRUE(write_protected_file(file, "old secret", kUse));
    // The good sealed bytes and key are kept so each case can restore the file, and the key where
    // needed, before its write.
    const std::string sealed = slurp(file), key = slurp(key_file_);
    constexpr const char* kSaveFailed = "не удалось сохранить защищённые данные: ";
    const std::string key_failed =
        kProtectFailed + ("не удалось создать ключ защищённых файлов " + key_file_.string() + ": ");
    const std::string kFull = "No space left on device (os error 28)";
    const std::string kEio = "Input/output error (os error 5)";
    const struct {
        const char* fault;
        // When set, the key is removed first, so the fault hits the key's creation and the write
        // stops with the key-creation error.
        bool new_key;  // the key is made by this write
        std::string error;
        const char* now_reads;  // the stored secret afterwards
    } cases[] = {
        {"write", false, kSaveFailed + kFull, "old secret"},
        {"file flush", false, kSaveFailed + kEio, "old secret"},
        // After the rename: the new secret is whole, but the failure is told.
        {"folder flush", false, kSaveFailed + kEio, "new secret"},
        {"write", true, key_failed + kFull, "old secret"},
        {"file flush", true, key_failed + kEio, "old secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.new_key ? " of the key" : " of the file"));
        spill(file, sealed);
        if (c.new_key) fs::remove(key_file_);
        // The lambda limits the faulty calls' holder to the write alone.
        Status r = [&] {
            ScopedFileSystemCalls disk(failing(c.fault));
            return write_protected_file(file, "new secret", kUse);
        }();
        EXPECT_EQ(r.error(), c.error);
        if (c.new_key) {
            EXPECT_EQ(slurp(file), sealed);
            // A failed key creation must leave neither a key nor a temporary key; the saved key is
            // then put back with owner-only mode, which the key checks require.
            EXPECT_TRUE(fs::is_empty(key_dir_)) << "a key or temporary key left behind";
            spill(key_file_, key);
            ::chmod(key_file_.c_str(), 0600);
        }
        // In every case only the target remains, even when the fault came after the rename.
        EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1)
            << "temporary file left behind";
        const auto now = read_protected_file(file, kUse);
        ASSERT_TRUE(now) << now.error();
        EXPECT_EQ(*now, c.now_reads);
    }
}

}  // namespace
}  // namespace kelno::platform
