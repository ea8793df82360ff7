/*
 * Computes SHA-256 with OpenSSL's EVP interface, in three forms: one call over bytes in memory, a
 * file streamed from disk, or bytes fed in over time through Sha256Stream. Both file paths share
 * digest_file_into, which feeds an already initialised context in 1 MiB reads, and each error
 * names the file through display_path. Sha256Stream keeps its EVP context behind a pointer to the
 * private State, and hex finalises a copy of that context so the stream can go on taking bytes.
 */
#include "foundation/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "foundation/panic.hpp"

namespace kelno {
namespace {

constexpr std::size_t kReadSize = 1048576;

// Each byte becomes two characters, high nibble first: 0x3a gives "3a", so a 32-byte SHA-256
// digest gives 64 characters.
std::string to_hex(const unsigned char* md, unsigned int len) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 0x0f]);
    }
    return out;
}

// The path as UTF-8 text; each byte that starts no valid UTF-8 sequence
// becomes U+FFFD.
std::string display_path(const std::filesystem::path& path) {
    const std::string& s = path.native();
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        unsigned char c = b(i);
        std::size_t len = 0;
        // The narrowed ranges for the second byte reject overlong forms (E0, F0), UTF-16
        // surrogates (ED) and code points above U+10FFFF (F4); C0, C1 and F5 to FF leave len at 0
        // and are always replaced.
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c < 0x80)
            len = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c == 0xE0) {
            len = 3;
            lo = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
            len = 3;
        else if (c == 0xED) {
            len = 3;
            hi = 0x9F;
        } else if (c == 0xF0) {
            len = 4;
            lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3)
            len = 4;
        else if (c == 0xF4) {
            len = 4;
            hi = 0x8F;
        }
        // A sequence cut off by the end of the string fails here. Only its first byte is replaced,
        // and each following continuation byte then fails on its own, one U+FFFD per byte.
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            unsigned char lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
            ok = b(i + k) >= lo_k && b(i + k) <= hi_k;
        }
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            // Example: "a\xC3(" gives "a", U+FFFD, "(": the '(' is not a continuation byte, so
            // only 0xC3 is replaced and the scan resumes at '('.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Built only after open succeeded, so the destructor always closes a real descriptor on every
// return path of digest_file_into.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// Lets unique_ptr release an EVP context with OpenSSL's own free function.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return to_hex(md, len);
}

// Hands the file's content to `ctx` through one 1 MiB buffer.
Status digest_file_into(const std::filesystem::path& path, EVP_MD_CTX* ctx) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // errno is read in the same expression, before display_path or any other call can change it.
    if (fd < 0) return fail(with_os_error("не удалось открыть " + display_path(path) + ": ", errno));
    FdCloser closer{fd};
    std::vector<char> buf(kReadSize);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // A read interrupted by a signal is retried; any other failure ends the digest with
            // the bytes read so far already in `ctx`.
            if (errno == EINTR) continue;
            return fail(with_os_error("не удалось прочитать " + display_path(path) + ": ", errno));
        }
        // End of file; an empty file feeds nothing and yields the digest of zero bytes.
        if (n == 0) return {};
        EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
    }
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        // A context that cannot be made or set up is reported as out of memory, using the same
        // wording as a read failure.
        return fail(with_os_error("не удалось прочитать " + display_path(path) + ": ", ENOMEM));
    }
    KELNO_TRY(digest_file_into(path, ctx.get()));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return to_hex(md, len);
}

struct Sha256Stream::State {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
};

// A constructor cannot return a Status, so an unusable SHA-256 ends the program instead.
Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
        panic("SHA-256 недоступен");
    }
}
// These are defined here, where State is complete, because unique_ptr to an incomplete type cannot
// be destroyed or move-assigned in the header. A moved-from stream holds a null state_ and must
// not be used again except by assigning to it.
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::string_view bytes) {
    EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size());
}

Status Sha256Stream::update_from_file(const std::filesystem::path& path) {
    return digest_file_into(path, state_->ctx.get());
}

std::string Sha256Stream::hex() const {
    // Finalising ends an EVP context, so the digest is taken from a copy and the stream's own
    // context stays open for more update calls.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> copy(EVP_MD_CTX_new());
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), state_->ctx.get()) != 1) panic("SHA-256 недоступен");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(copy.get(), md, &len);
    return to_hex(md, len);
}

Status verify_file_sha256(const std::filesystem::path& path, std::string_view expected) {
    KELNO_ASSIGN_OR_RETURN(const std::string actual, sha256_file(path));
    // Compared as plain strings: an upper-case or space-padded `expected` never matches the
    // lower-case result.
    if (actual != expected) {
        return fail("SHA-256 не совпал: ожидался " + std::string(expected) + ", получен " + actual);
    }
    return {};
}

}  // namespace kelno
