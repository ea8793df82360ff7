#pragma once
// The rules for logins, passwords and display names, and password hashing.

#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace kelno::auth {

// The login trimmed of Unicode white space with ASCII letters lower-cased.
// Errors (the length is checked first): "login должен содержать от 3 до 64
// символов" (fewer than 3 or more than 64 bytes); "login может содержать
// только латинские буквы, цифры, точку, дефис и _".
Result<std::string> validate_login(std::string_view login);

// A new password must have at least 8 characters (Unicode scalar values, not
// trimmed): "пароль должен содержать минимум 8 символов".
Status check_new_password(std::string_view password);

// The display name trimmed of Unicode white space, 1 to 120 characters:
// "укажите имя пользователя длиной до 120 символов".
Result<std::string> normalize_display_name(std::string_view name);

// An Argon2id (version 19) PHC string: m=19456 KiB, t=2, p=1, a 32-byte hash
// and a 16-byte random salt, e.g. "$argon2id$v=19$m=19456,t=2,p=1$<22>$<43>".
// Error: "не удалось захешировать пароль: " + the library's message.
Result<std::string> hash_password(std::string_view password);

// Whether `password` matches a stored PHC string of Argon2 (id, i or d; the
// string names the variant, version, costs and salt). A string that cannot be
// read gives the library's message.
Result<bool> verify_password(std::string_view password, const std::string& stored);

}  // namespace kelno::auth
