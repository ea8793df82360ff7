/*
 * Hashes bytes with SHA-256 through OpenSSL's EVP_Digest and renders the digest as lowercase hex.
 */
#include "lib/digest.hpp"

#include <openssl/evp.h>

namespace kelno {

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // The high nibble comes first, so byte 0x3c becomes "3c".
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 0x0f]);
    }
    return out;
}

}  // namespace kelno
