#pragma once
// Saved outside servers (engine profiles) and their API keys.
//
// The keys never go into the settings record: they live in the account's
// protected file "engine-keys.dpapi" (purpose "engine-keys", bound to the
// account) as one compact JSON object that maps a profile id to its key,
// members in byte order of their names, values trimmed and never empty. The
// id "__current__" holds the key of the server set up directly in the
// "external" section. The file exists only while it holds a key.
//
// Each operation reads the record and the key file afresh; nothing is cached.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.hpp"
#include "settings/record.hpp"

namespace kelno {
class AccountScope;
struct UserPaths;
}  // namespace kelno

namespace kelno::engine {

inline constexpr std::string_view kCurrentKeyId = "__current__";

// The decoded key file; a missing, unreadable or malformed file is empty.
std::map<std::string, std::string> load_engine_keys(const UserPaths& paths);

// The key stored for `id` when its trimmed form is not blank (as stored).
std::optional<std::string> engine_key_for(const UserPaths& paths, std::string_view id);

// Sets the key of `id` to the trimmed `key`, or removes it when `key` is none
// or blank, and writes the file back (removing it once no key is left).
// Errors: those of the protected-file layer.
Status save_engine_keys(const UserPaths& paths, std::string_view id, const std::optional<std::string>& key);

// "engine-" and the Unix time in milliseconds (0 before 1970).
std::string new_engine_profile_id();

// Checks an outside server's address and gives its stored form: scheme and
// host in lower case, default port dropped, trailing "/" and one final
// "/v1" removed ("http://127.0.0.1:1234/api/v1/" -> "http://127.0.0.1:1234/api").
// Errors, checked in this order: "адрес содержит управляющие символы";
// "неверный адрес: " + the parser's reason; "адрес не должен содержать логин
// или пароль"; "адрес не должен содержать query или fragment"; "адрес должен
// начинаться с http:// или https://".
Result<std::string> normalize_engine_url(std::string_view text);

// The answer of every profile command:
// {"profiles":[{"profile":{id,name,engine,url,model,context},"has_key":b},...],
//  "active":id|null,"current_key":b}
std::string engine_profiles_view_json(const UserPaths& paths, const settings::AppSettings& s);

// The commands' work; each answers the view of the stored record.
Result<std::string> engine_profiles_get(AccountScope& scope);
// Saves the "external" section as the profile `name` (the first profile of
// that name, ASCII case ignored, keeps its id) and makes it active. Errors:
// "укажите имя профиля"; "сначала настройте и включите внешний сервер"; the
// address errors above.
Result<std::string> engine_profile_save(AccountScope& scope, std::string_view name,
                                        const std::optional<std::string>& api_key);
// Copies profile `id` into the enabled "external" section and makes it
// active. Error: "профиль не найден".
Result<std::string> engine_profile_apply(AccountScope& scope, std::string_view id);
// Removes every profile `id` and its key; an unknown id is no error.
Result<std::string> engine_profile_delete(AccountScope& scope, std::string_view id);
// Stores (blank or none: removes) the key of the active profile, or of
// "__current__" when none is active.
Result<std::string> engine_key_save(AccountScope& scope, const std::optional<std::string>& api_key);

}  // namespace kelno::engine
