/*
 * Hashes session tokens for storage and draws new random tokens from the kernel, with OpenSSL as
 * the fallback.
 */
#include "core/session.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "foundation/digest.hpp"
#include "foundation/panic.hpp"

namespace kelno {

TokenHash hash_token(const SessionToken& token) { return TokenHash{sha256_hex(token.value())}; }

std::string random_token() {
    std::array<std::uint8_t, 32> bytes{};
    std::size_t have = 0;
    // getrandom may return fewer bytes than asked for, or be interrupted. The loop keeps count and
    // retries on EINTR, and stops at any other error.
    while (have < bytes.size()) {
        ssize_t got = ::getrandom(bytes.data() + have, bytes.size() - have, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    // OpenSSL refills all 32 bytes, not only the missing ones.
    if (have < bytes.size() && RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        panic("генератор случайных чисел недоступен");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

}  // namespace kelno
