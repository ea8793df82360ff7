#pragma once
// The model probe: how fast a model file of the library generates on this
// machine. It starts a private copy of the llama.cpp server for the file (its
// own port and key, never the user's chat server, which must not be running),
// asks one short fixed question without streaming, derives tokens per second,
// ends the server and keeps the result as a measured recipe of the tier in
// recipes.user.json, where later reads of the catalogue find it.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "foundation/result.hpp"
#include "profile/profile.hpp"
#include "recipes/catalog.hpp"

namespace kelno {
class AccountTask;
class AppContext;
}  // namespace kelno

namespace kelno::engine {

// The note every measured recipe carries.
inline constexpr std::string_view kProbeNote = "параметры профиля, скорость измерена проверкой";

// The measured recipe (its tok_s set) and the speed.
struct ProbeResult {
    recipes::Recipe recipe;
    float tok_s = 0.0f;
};

// The measurement of `name` (a bare file name of the models folder) for
// `tier`, on the calling thread (never the GUI thread): the catalogue, the
// file, the recipe of the tier's first recipe, the start with the runtime
// fallback on SidecarState::probe_port, one request of at most 64 tokens
// within 180 s, the server ended in every outcome. Errors:
//   the catalogue's; "недопустимое имя файла модели: <name>";
//   "модель не найдена: <path>"; the start's;
//   "не удалось создать HTTP-клиент: …", "запрос к модели не ушёл: …",
//   "модель ответила <status>: <body, 300 characters>",
//   "ответ модели не разобран: …", "модель не сообщила ни токенов, ни времени".
Result<ProbeResult> probe_model_blocking(AppContext& app, AccountTask& task, std::string_view name,
                                         profile::Tier tier);

// model_probe after its argument was read: the login, the refusal while the
// chat server runs, the tier, the measurement, the store. Answers {"tokS",
// "context", "kvCache", "recipe"}.
CommandResult model_probe(AppContext& app, std::string_view name);

std::span<const NamedEntry> model_probe_command_entries();

}  // namespace kelno::engine
