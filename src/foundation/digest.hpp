#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace kelno {

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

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
