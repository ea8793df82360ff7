#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace kelno {

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of bytes that arrive in chunks (a download hashed while it is
// written). Movable, not copyable; one thread at a time.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(Sha256Stream&&) noexcept;
    Sha256Stream& operator=(Sha256Stream&&) noexcept;

    void update(std::string_view bytes);
    // Adds the whole content of a file; errors as with sha256_file (the
    // bytes read before a failure stay added).
    Status update_from_file(const std::filesystem::path& path);
    // The digest of everything given so far, as 64 lower-case hexadecimal
    // characters; the stream may take further bytes afterwards.
    std::string hex() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// SHA-256 of a file's content as 64 lower-case hexadecimal characters. The
// file is streamed through one 1 MiB buffer, never held whole in memory.
// Errors: "не удалось открыть {path}: {system error}", "не удалось прочитать
// {path}: {system error}" (the path shown as UTF-8, invalid bytes as U+FFFD).
Result<std::string> sha256_file(const std::filesystem::path& path);

// Succeeds when the file's digest equals `expected` byte for byte (no
// trimming, no case folding). Errors: those of sha256_file, "SHA-256 не
// совпал: ожидался {expected}, получен {actual}".
Status verify_file_sha256(const std::filesystem::path& path, std::string_view expected);

}  // namespace kelno
