/*
 * Encrypts and decrypts small secrets with AES-256-GCM under a per-user 32-byte key kept in a
 * private key file, and reads, writes and deletes files holding such protections. load_key opens
 * the key folder and the key file without following links and requires both to belong to the
 * effective user with no group or other access; it creates the key only when protecting.
 * protect_data and unprotect_data lay out magic, version, nonce, ciphertext and tag, and
 * authenticate the header and, from version 2, the purpose and account. read_protected_file and
 * write_protected_file wrap these with size limits, no-follow opens and an atomic 0600 write.
 */
#include "platform/protected_file.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "foundation/file_io.hpp"
#include "foundation/unique_fd.hpp"
#include "platform/known_folders.hpp"

namespace kelno::platform {
namespace {

constexpr char kMagic[4] = {'K', 'L', 'N', 'P'};
constexpr unsigned char kVersion = 2;
constexpr unsigned char kUnboundVersion = 1;  // earlier builds: the header alone is authenticated
// The header is the four magic bytes plus one version byte, 5 bytes in all. With the 12-byte nonce
// and the 16-byte tag, a protection is 33 bytes longer than its plaintext, which the static_assert
// ties to kProtectionOverhead.
constexpr std::size_t kHeaderSize = sizeof kMagic + 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
static_assert(kHeaderSize + kNonceSize + kTagSize == kProtectionOverhead);

constexpr const char* kKeyFileName = "protected-files.key";

constexpr const char* kProtectFailed = "DPAPI не смог защитить данные: ";
constexpr const char* kUnprotectFailed = "Windows не смог расшифровать данные: ";

// ---- small helpers ---------------------------------------------------------

// The key bytes, wiped when they go out of scope.
struct Key {
    // Zero-filled until loaded; copying is deleted so that no copy of the key escapes the wipe in
    // the destructor.
    std::array<unsigned char, kKeySize> bytes{};
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Reads up to `limit` bytes (fewer at the end of the file). False on a
// read error, with errno set.
bool read_up_to(int fd, std::string& out, std::size_t limit) {
    out.clear();
    char buf[4096];
    // Stops at limit, so callers pass one more than the largest size they accept; that tells an
    // oversized file apart from one exactly at the limit.
    while (out.size() < limit) {
        std::size_t want = std::min(sizeof buf, limit - out.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

std::string openssl_error() {
    // Takes the oldest queued OpenSSL error and empties the rest of the queue, so a later call
    // does not report a stale entry; with an empty queue a generic text is returned.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "сбой шифрования";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

bool random_bytes(unsigned char* out, std::size_t size, bool secret) {
    // OpenSSL takes an int count, so a larger request is refused rather than truncated.
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    int n = static_cast<int>(size);
    // The key comes from the private generator and nonces from the public one.
    return (secret ? RAND_priv_bytes(out, n) : RAND_bytes(out, n)) == 1;
}

std::string mode_text(mode_t mode) {
    char buf[16];
    // Keeps only the permission, set-id and sticky bits: st_mode 0100640 prints as 0640.
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

std::filesystem::path key_dir() {
    // APPDATA is tried before config_base; an empty result means no folder could be found, which
    // callers report as an error.
    if (auto p = absolute_env("APPDATA"); !p.empty()) return p / "Kelno-keys";
    if (auto base = config_base(); !base.empty()) return base / "kelno-keys";
    return {};
}

// ---- the per-user key ------------------------------------------------------

// Checks that an opened key folder or key file is ours and private.
// `what` is the noun phrase used in the texts.
Status check_private(const struct stat& st, const std::string& what, bool is_dir) {
    if (st.st_uid != geteuid()) return fail(what + " принадлежит другому пользователю");
    // Any group or other bit refuses the item: 0700 passes, while 0750 leaves 050 and fails with
    // the mode shown.
    if ((st.st_mode & 077) != 0) {
        return fail(what + (is_dir ? " доступна" : " доступен") + " другим пользователям (права " +
                    mode_text(st.st_mode) + "); оставьте доступ только владельцу");
    }
    return {};
}

// Opens the key folder without following a link and checks it.
Result<int> open_key_dir(const std::filesystem::path& dir, bool create) {
    const std::string what = "папка ключа защищённых файлов " + dir.string();
    if (create) {
        std::error_code ec;
        // Only the parents are created here, with default permissions. The key folder itself is
        // made just below with 0700; an existing folder is accepted and checked after it is
        // opened.
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) {
            return fail(with_os_error(
                "не удалось создать папку ключа защищённых файлов " + dir.string() + ": ", ec.value()));
        }
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail(with_os_error(
                "не удалось создать папку ключа защищённых файлов " + dir.string() + ": ", errno));
        }
    }
    // O_NOFOLLOW makes a link in place of the folder fail with ELOOP. ENOENT comes up when create
    // is off and the folder was never made, and it is reported as a missing key.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) {
            return fail("ключ защищённых файлов не найден: " + (dir / kKeyFileName).string());
        }
        if (err == ELOOP || err == ENOTDIR) {
            return fail(what + " является ссылкой или не является каталогом");
        }
        return fail(
            with_os_error("не удалось открыть папку ключа защищённых файлов " + dir.string() + ": ", err));
    }
    UniqueFd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail(
            with_os_error("не удалось открыть папку ключа защищённых файлов " + dir.string() + ": ", errno));
    }
    KELNO_TRY(check_private(st, what, true));
    // The caller takes ownership of the returned descriptor.
    return guard.release();
}

enum class KeyOpen { Ok, Missing };

// Reads the key file inside the opened folder. `Missing` when it does not exist.
Result<KeyOpen> read_key(int dir_fd, const std::filesystem::path& file, Key& key) {
    const std::string what = "ключ защищённых файлов " + file.string();
    // The file is opened relative to the checked folder descriptor, so its name resolves inside
    // that folder. O_NONBLOCK keeps a FIFO in its place from blocking the open, and the S_ISREG
    // check below then refuses it.
    UniqueFd fd(::openat(dir_fd, kKeyFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        if (err == ENOENT) return KeyOpen::Missing;
        if (err == ELOOP) return fail(what + " является ссылкой или не является обычным файлом");
        return fail(
            with_os_error("не удалось прочитать ключ защищённых файлов " + file.string() + ": ", err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fail(
            with_os_error("не удалось прочитать ключ защищённых файлов " + file.string() + ": ", errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(what + " является ссылкой или не является обычным файлом");
    }
    KELNO_TRY(check_private(st, what, false));
    std::string data;
    // Reading one byte more than the key size tells a longer file apart: 33 bytes read is as
    // damaged as 31.
    if (!read_up_to(fd.get(), data, kKeySize + 1)) {
        return fail(
            with_os_error("не удалось прочитать ключ защищённых файлов " + file.string() + ": ", errno));
    }
    bool ok = data.size() == kKeySize;
    if (ok) std::memcpy(key.bytes.data(), data.data(), kKeySize);
    // The temporary copy is wiped whether or not it had the right size.
    OPENSSL_cleanse(data.data(), data.size());
    if (!ok) return fail(what + " повреждён");
    return KeyOpen::Ok;
}

// Makes a new key file: written and flushed under a temporary name, then
// put in place without replacing. False (no error) when another process made
// the key first.
Result<bool> create_key(int dir_fd, const std::filesystem::path& file) {
    Key key;
    if (!random_bytes(key.bytes.data(), key.bytes.size(), true)) {
        return fail("не удалось создать ключ защищённых файлов " + file.string() + ": " + openssl_error());
    }
    const std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
    // no_replace makes the final rename fail with EEXIST when a key file already exists, so a key
    // that another process placed first is never overwritten.
    auto placed = atomic_write_file(dir_fd, kKeyFileName, bytes, {.mode = 0600, .no_replace = true});
    if (placed) return true;
    const WriteFailure& failure = placed.error();
    if (failure.step == WriteStep::rename && failure.error == EEXIST) return false;
    return fail(
        with_os_error("не удалось создать ключ защищённых файлов " + file.string() + ": ", failure.error));
}

// The user's key; made when missing and `create` is set.
Status load_key(Key& key, bool create) {
    const std::filesystem::path dir = key_dir();
    if (dir.empty()) return fail("не удалось определить папку ключа защищённых файлов");
    const std::filesystem::path file = dir / kKeyFileName;
    KELNO_ASSIGN_OR_RETURN(const int dir_fd, open_key_dir(dir, create));
    UniqueFd dir_guard(dir_fd);
    // Two rounds: a process that loses the race to create the key reads the
    // winner's.
    for (int round = 0; round < 2; ++round) {
        KELNO_ASSIGN_OR_RETURN(const KeyOpen opened, read_key(dir_guard.get(), file, key));
        if (opened == KeyOpen::Ok) return {};
        if (!create) return fail("ключ защищённых файлов не найден: " + file.string());
        KELNO_TRY(create_key(dir_guard.get(), file));
    }
    // Reached when the key was still missing on the second read.
    return fail("ключ защищённых файлов не найден: " + file.string());
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The authenticated data of a protection: the header, then (from version 2)
// the purpose and the account, each with its length in front.
std::string associated_data(const unsigned char* header, ProtectedUse use) {
    std::string out(reinterpret_cast<const char*>(header), kHeaderSize);
    // Version 1 protections authenticate only the 5 header bytes, so they open under any purpose
    // and account.
    if (header[sizeof kMagic] == kUnboundVersion) return out;
    // Each part gets a 4-byte big-endian length, so purpose "ab" becomes 00 00 00 02 'a' 'b'. This
    // keeps the boundary from shifting: "ab"+"c" and "a"+"bc" yield different data.
    for (std::string_view part : {use.purpose, use.account}) {
        const auto size = static_cast<std::uint32_t>(part.size());
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
        out.append(part);
    }
    return out;
}

// EVP takes int lengths; feed long inputs in pieces.
constexpr std::size_t kCipherPiece = std::size_t{1} << 30;

}  // namespace

std::filesystem::path protection_key_file() {
    auto dir = key_dir();
    // Empty when no key folder can be determined.
    return dir.empty() ? dir : dir / kKeyFileName;
}

Result<std::string> protect_data(std::string_view plain, ProtectedUse use) {
    if (plain.size() > kMaxProtectedPlain) return fail("защищаемые данные слишком большие");
    // Purpose and account go into 32-bit length prefixes of the authenticated data, so their sizes
    // are bounded as well.
    if (use.purpose.size() > kMaxProtectedPlain || use.account.size() > kMaxProtectedPlain) {
        return fail("защищаемые данные слишком большие");
    }
    Key key;
    // Protecting creates the key on first use; unprotecting never does.
    if (auto s = load_key(key, true); !s) return fail(kProtectFailed + s.error());

    // The layout is 4 bytes of magic, 1 of version, 12 of nonce, a body as long as the plaintext,
    // then 16 of tag: 10 bytes of plaintext give 43 bytes.
    std::string out(kProtectionOverhead + plain.size(), '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    std::memcpy(o, kMagic, sizeof kMagic);
    o[sizeof kMagic] = kVersion;
    unsigned char* nonce = o + kHeaderSize;
    unsigned char* body = nonce + kNonceSize;
    unsigned char* tag = body + plain.size();
    if (!random_bytes(nonce, kNonceSize, false)) {
        return fail(kProtectFailed + openssl_error());
    }
    // Built from the header just written, so it always carries version 2 and binds purpose and
    // account.
    const std::string aad = associated_data(o, use);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The nonce length is set before key and nonce are supplied, and the associated data goes in
    // with a null output buffer ahead of the plaintext. GCM output is as long as its input, so the
    // tag lands right after the body.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    if (!ok) return fail(kProtectFailed + openssl_error());
    return out;
}

Result<std::string> unprotect_data(std::string_view data, ProtectedUse use) {
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
        return fail("защищённый файл слишком большой");
    }
    // Anything shorter than 33 bytes cannot hold header, nonce and tag.
    if (data.size() < kProtectionOverhead || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0) {
        return fail(std::string(kUnprotectFailed) + "неизвестный формат защищённых данных");
    }
    const auto* d = reinterpret_cast<const unsigned char*>(data.data());
    if (d[sizeof kMagic] != kVersion && d[sizeof kMagic] != kUnboundVersion) {
        return fail(std::string(kUnprotectFailed) + "неподдерживаемая версия защищённых данных (" +
                    std::to_string(d[sizeof kMagic]) + ")");
    }
    Key key;
    // A missing key is an error here, since decrypting never creates one.
    if (auto s = load_key(key, false); !s) return fail(kUnprotectFailed + s.error());

    const unsigned char* nonce = d + kHeaderSize;
    const unsigned char* body = nonce + kNonceSize;
    const std::size_t body_size = data.size() - kProtectionOverhead;
    unsigned char tag[kTagSize];
    // The tag is the last 16 bytes; whatever lies between nonce and tag is the ciphertext.
    std::memcpy(tag, body + body_size, kTagSize);

    std::string plain(body_size, '\0');
    auto* p = reinterpret_cast<unsigned char*>(plain.data());
    const std::string aad = associated_data(d, use);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1;
    // Fed in pieces of at most 1 GiB because EVP lengths are int: a 3 GiB body goes in as three
    // pieces.
    for (std::size_t done = 0; ok && done < body_size;) {
        std::size_t piece = std::min(kCipherPiece, body_size - done);
        ok = EVP_DecryptUpdate(ctx.get(), p + done, &len, body + done, static_cast<int>(piece)) == 1;
        done += piece;
    }
    if (!ok) {
        // Partly decrypted output is wiped before the error is returned.
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail(kUnprotectFailed + openssl_error());
    }
    // The tag decides: a wrong key, or any changed byte, fails here.
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), p + body_size, &len) == 1;
    if (!ok) {
        // The error queue is cleared and the cause replaced by a single text, since a failed tag
        // does not tell a wrong key from changed data.
        ERR_clear_error();
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail(std::string(kUnprotectFailed) +
                    "данные повреждены или защищены ключом другого пользователя");
    }
    // An empty plaintext is refused even when it authenticates.
    if (plain.empty()) return fail("Windows вернул пустой токен Remember Me");
    return plain;
}

Result<std::optional<std::string>> read_protected_file(const std::filesystem::path& path, ProtectedUse use) {
    constexpr const char* kReadFailed = "не удалось прочитать защищённые данные: ";
    constexpr const char* kBadSize = "защищённый файл повреждён или имеет недопустимый размер";
    // O_NOFOLLOW: a link planted in place of the file is not read through.
    // O_NONBLOCK: neither does a FIFO hang the caller.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // A missing file is an empty optional, not an error.
        if (errno == ENOENT) return std::optional<std::string>();
        if (errno == ELOOP) return fail(std::string(kReadFailed) + "файл является ссылкой");
        return fail(with_os_error(kReadFailed, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(with_os_error(kReadFailed, errno));
    if (!S_ISREG(st.st_mode)) return fail(std::string(kReadFailed) + "это не обычный файл");
    // A file far too large is refused without reading it into memory.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxProtectedFile) {
        return fail(kBadSize);
    }
    std::string data;
    // Reading up to one byte past the limit catches a file that grew after fstat.
    if (!read_up_to(fd.get(), data, kMaxProtectedFile + 1)) {
        return fail(with_os_error(kReadFailed, errno));
    }
    if (data.empty() || data.size() > kMaxProtectedFile) return fail(kBadSize);
    KELNO_ASSIGN_OR_RETURN(auto plain, unprotect_data(data, use));
    // A plaintext over the limit is wiped before it is refused.
    if (plain.size() > kMaxProtectedPlain) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail("защищённые данные имеют недопустимый размер");
    }
    return std::optional<std::string>(std::move(plain));
}

Status write_protected_file(const std::filesystem::path& path, std::string_view plain, ProtectedUse use) {
    constexpr const char* kWriteFailed = "не удалось сохранить защищённые данные: ";
    // The reader refuses files above 16384 bytes: never write one.
    if (plain.size() > kMaxProtectedFilePlain) return fail("защищаемые данные слишком большие");
    // Encryption comes before any folder is created, so a refused or failed protection leaves the
    // disk untouched.
    KELNO_ASSIGN_OR_RETURN(auto data, protect_data(plain, use));

    const auto name = path.filename();
    // A path with no usable file name, such as one ending in "." or "..", is refused.
    if (path.empty() || name.empty() || name == "." || name == "..") {
        return fail("не удалось определить папку защищённого файла");
    }
    std::filesystem::path dir = path.parent_path();
    // A bare file name is written in the current folder.
    if (dir.empty()) dir = ".";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(os_error_text(ec.value()));

    // A failed flush of the folder is reported too: the new secret is in
    // place, but might not outlive a power cut.
    auto written = atomic_write_file(path, data, {.mode = 0600});
    // Only the errno of the failing step reaches the message.
    if (!written) return fail(with_os_error(kWriteFailed, written.error().error));
    return {};
}

Status delete_protected_file(const std::filesystem::path& path) {
    // A missing file counts as deleted, so deleting twice succeeds.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return fail(with_os_error("не удалось удалить защищённые данные: ", errno));
}

}  // namespace kelno::platform
