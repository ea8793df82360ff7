#pragma once
// The remembered session: the token of a "remember me" sign-in kept in the
// protected file remembered-session.dpapi in the data root, so the next start
// can sign the same account in again while its sessions row lives (30 days).
// One file for the installation: at most one session is remembered.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/session.hpp"
#include "foundation/result.hpp"

namespace kelno::auth {

// <data root>/remembered-session.dpapi.
std::filesystem::path remembered_session_path();

// Writes the token, protected for the current user (mode 0600, replaced
// whole). Errors: those of the protection; "не удалось определить каталог
// Remember Me"; the system's message when the folder cannot be made; "не
// удалось сохранить токен Remember Me: " + system message.
Status save_remembered_session(const SessionToken& token);

// Deletes the file; a missing file is no error. Error: "не удалось удалить
// токен Remember Me: " + system message.
Status forget_remembered_session();

// The remembered token, checked to be 64 hexadecimal characters. A missing
// file gives "сохранённая сессия не найдена"; so does anything else in its
// place (a folder, a link, a FIFO), which is removed first without following
// a link. A file that cannot be read or
// holds anything else is deleted and gives: "не удалось прочитать токен
// Remember Me: " + system message; "файл Remember Me повреждён или имеет
// недопустимый размер" (not 1 to 16384 bytes); the unprotection's error;
// "токен Remember Me повреждён" (not UTF-8); "токен Remember Me имеет
// неверный формат".
Result<SessionToken> read_remembered_token();

}  // namespace kelno::auth
