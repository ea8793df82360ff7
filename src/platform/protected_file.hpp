#pragma once
// Protected files: small files that hold the program's secrets (the
// remembered sign-in token, engine API keys, billing credentials) so that
// only the current user can read them back. What goes into the bytes and the
// file names belong to the callers.
//
// Protection is AES-256-GCM under a per-user key:
//
//   key folder  $APPDATA/Kelno-keys             when APPDATA is an absolute path
//               $XDG_CONFIG_HOME/kelno-keys     when XDG_CONFIG_HOME is absolute
//               $HOME/.config/kelno-keys        otherwise (home from the password
//                                               database when HOME is not usable)
//   key file    <key folder>/protected-files.key: 32 random bytes, nothing else
//
// The folder must be a real directory (not a link) of mode 0700 or stricter
// owned by the user; the key file a regular file (not a link) of mode 0600 or
// stricter owned by the user. Anything looser is refused, not repaired: it may
// mean the key was exposed. The key is made on the first protection (never by
// an unprotection): written to a temporary file, flushed, then put in place
// without replacing (atomic_write_file with no_replace), so two processes
// racing to create it end up both using the one that won, and nobody ever
// sees a half-written key.
//
// Protected data (the whole content of a protected file):
//
//   offset  size  content
//   0       4     magic "KLNP"
//   4       1     format version, 2 (1 is still read)
//   5       12    random nonce, fresh for every protection
//   17      n     AES-256-GCM ciphertext of the n plain bytes
//   17+n    16    GCM tag
//
// The authenticated data of version 2 is the 5 header bytes followed by the
// use of the secret (ProtectedUse): the purpose and the account, each as a
// 4-byte big-endian length and its bytes. They are not stored: a reader
// names the use it expects, so a file copied or linked into another
// account's folder, or put in place of another kind of secret, fails the
// tag like a damaged file. Version 1 (written by earlier builds) has only
// the header as authenticated data and reads under any use; every write
// makes version 2.
//
// Reading never follows a link: a protected file whose last component is a
// link, or which is not a regular file, is refused.
//
// Limits: at most 65536 plain bytes are protected; a protected file is read
// only when it holds 1 to 16384 bytes, so write_protected_file refuses plain
// data above 16351 bytes (16384 less the 33 bytes of header, nonce and tag):
// nothing is written that could not be read back.
//
// All functions keep no state and may run on any thread. Two writers of the
// same file each replace it whole; the later rename wins.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace kelno::platform {

// What a secret is for and whose it is (see the format above). `account` is
// the account's id for per-account secrets and empty for the program-wide
// ones (the remembered sign-in).
struct ProtectedUse {
    std::string_view purpose;
    std::string_view account;
};

inline constexpr std::size_t kMaxProtectedPlain = 65536;
inline constexpr std::size_t kMaxProtectedFile = 16384;
// Header, nonce and tag around the ciphertext.
inline constexpr std::size_t kProtectionOverhead = 4 + 1 + 12 + 16;
// The largest plain text whose protected file can be read back.
inline constexpr std::size_t kMaxProtectedFilePlain = kMaxProtectedFile - kProtectionOverhead;

// Protects `plain` (at most 65536 bytes) for the current user.
// Errors: "защищаемые данные слишком большие"; "DPAPI не смог защитить
// данные: " + cause (the key cannot be made or read, encryption failed).
Result<std::string> protect_data(std::string_view plain, ProtectedUse use);

// Reverses protect_data. Errors: "защищённый файл слишком большой" (input
// longer than 4 GiB less one byte); "Windows не смог расшифровать данные: "
// + cause (unknown format, wrong key or damaged data, key missing or
// refused); "Windows вернул пустой токен Remember Me" (empty plain result).
Result<std::string> unprotect_data(std::string_view protected_bytes, ProtectedUse use);

// The plain content of a protected file, std::nullopt when the file does not
// exist. Errors: "не удалось прочитать защищённые данные: " + system error
// (also for a link or a file that is not regular);
// "защищённый файл повреждён или имеет недопустимый размер" (0 or more than
// 16384 bytes); those of unprotect_data; "защищённые данные имеют
// недопустимый размер" (plain result above 65536 bytes).
Result<std::optional<std::string>> read_protected_file(const std::filesystem::path& path, ProtectedUse use);

// Protects `plain` and writes it to `path` with mode 0600, creating missing
// folders. The file is replaced through a temporary file in the same folder,
// flushed and renamed (atomic_write_file, foundation/file_io.hpp), so a failed
// or interrupted write leaves the old file whole; a folder whose last
// component is a link is not written into. Errors: "защищаемые данные слишком
// большие" (above 16351 bytes); those of protect_data; "не удалось определить
// папку защищённого файла"; the system's error text when a folder cannot be
// created; "не удалось сохранить защищённые данные: " + system error (also
// when only the flush of the folder after the rename failed).
Status write_protected_file(const std::filesystem::path& path, std::string_view plain, ProtectedUse use);

// Removes the file; a missing file is no error. Error: "не удалось удалить
// защищённые данные: " + system error.
Status delete_protected_file(const std::filesystem::path& path);

// Where the per-user key lives (see above). Empty when no folder can be
// determined (no usable home folder).
std::filesystem::path protection_key_file();

}  // namespace kelno::platform
