/*
 * Login, password and display-name rules, plus Argon2id hashing through the argon2 library with
 * salts from getrandom. validate_login both checks and normalises, so callers store and look up
 * only the text it returns. verify_password accepts a stored string of any Argon2 variant.
 */
#include "auth/passwords.hpp"

#include <argon2.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "foundation/utf8.hpp"

namespace kelno::auth {
namespace {

constexpr std::uint32_t kTimeCost = 2;
// 19456 KiB is 19 MiB of memory for each hash.
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kHashLen = 32;
constexpr std::size_t kSaltLen = 16;

// getrandom may return fewer bytes than asked, so the loop goes on from where it stopped and
// retries when a signal interrupts it; false leaves errno for the caller.
bool fill_random(std::uint8_t* out, std::size_t len) {
    while (len > 0) {
        ssize_t got = ::getrandom(out, len, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += got;
        len -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

Result<std::string> validate_login(std::string_view login) {
    std::string norm(utf8::trim(login));
    for (char& c : norm) {
        // Only ASCII A-Z change, so "  Ann.B " becomes "ann.b". Bytes of other scripts are left as
        // they are and then fail the character check.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The length counts bytes, so "Иван" (8 bytes) passes this check and fails the next one.
    if (norm.size() < 3 || norm.size() > 64) {
        return fail("login должен содержать от 3 до 64 символов");
    }
    for (char c : norm) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok) return fail("login может содержать только латинские буквы, цифры, точку, дефис и _");
    }
    return norm;
}

Status check_new_password(std::string_view password) {
    // Characters are counted, not bytes: "пароль12" has 14 bytes and 8 scalars, so it passes.
    if (utf8::scalar_count(password) < 8) {
        return fail("пароль должен содержать минимум 8 символов");
    }
    return {};
}

Result<std::string> normalize_display_name(std::string_view name) {
    std::string_view trimmed = utf8::trim(name);
    const std::size_t n = utf8::scalar_count(trimmed);
    if (n == 0 || n > 120) return fail("укажите имя пользователя длиной до 120 символов");
    return std::string(trimmed);
}

Result<std::string> hash_password(std::string_view password) {
    constexpr const char* kPrefix = "не удалось захешировать пароль: ";
    std::array<std::uint8_t, kSaltLen> salt{};
    if (!fill_random(salt.data(), salt.size())) return fail(with_os_error(kPrefix, errno));
    const std::size_t encoded_len =
        argon2_encodedlen(kTimeCost, kMemoryKib, kLanes, kSaltLen, kHashLen, Argon2_id);
    // argon2_encodedlen leaves room for the terminator; the resize below cuts the string at the
    // first NUL so no trailing zero bytes are returned.
    std::string encoded(encoded_len, '\0');
    const int rc = argon2id_hash_encoded(kTimeCost, kMemoryKib, kLanes, password.data(), password.size(),
                                         salt.data(), salt.size(), kHashLen, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) return fail(std::string(kPrefix) + argon2_error_message(rc));
    encoded.resize(std::strlen(encoded.c_str()));
    return encoded;
}

Result<bool> verify_password(std::string_view password, const std::string& stored) {
    // The variant is the first field of the string; the library refuses a
    // string whose variant differs from the one it is asked to check.
    argon2_type type = Argon2_id;
    if (stored.starts_with("$argon2i$"))
        type = Argon2_i;
    else if (stored.starts_with("$argon2d$"))
        type = Argon2_d;
    const int rc = argon2_verify(stored.c_str(), password.data(), password.size(), type);
    // Memory and thread failures count as no match rather than as an error; other codes, such as
    // those for a malformed stored string, become the error.
    switch (rc) {
        case ARGON2_OK: return true;
        // The computation ran (or could not get its memory): not a match.
        case ARGON2_VERIFY_MISMATCH:
        case ARGON2_MEMORY_ALLOCATION_ERROR:
        case ARGON2_THREAD_FAIL: return false;
        default: return fail(argon2_error_message(rc));
    }
}

}  // namespace kelno::auth
