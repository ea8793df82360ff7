#pragma once
// The model library: the .gguf files directly in the models folder (shared by
// all accounts), listed with the account's active model, whether the recipe
// catalogue offers the file for this machine's tier and the digest recorded
// in the hash store; choosing the active model, deleting a model, showing the
// folder and opening the models window.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "foundation/result.hpp"

namespace kelno {
class AppContext;
class AccountScope;
}  // namespace kelno

namespace kelno::chat {

// One row of the model list. JSON keys, in this order: name, path,
// sizeBytes, active, supported, sha256 (null: none recorded), digestVerified.
struct ModelEntry {
    std::string name;  // empty when the name is not UTF-8
    std::string path;  // the folder joined with the name, invalid bytes as U+FFFD
    std::uint64_t size_bytes = 0;
    bool active = false;
    bool supported = false;
    std::optional<std::string> sha256;
    bool digest_verified = false;  // a digest is recorded and its size is the file's size now
};

// Whether `name` is a library model's name: its extension (after the last
// dot, a leading dot not counting) is exactly "gguf".
bool has_gguf_extension(std::string_view name);

// The compact JSON array of `entries`.
std::string model_entries_json(const std::vector<ModelEntry>& entries);

// The library, sorted by name in byte order. Makes the models folder first
// (its error is the system's text); the account's settings must load; an
// unreadable catalogue only leaves every row unsupported.
Result<std::vector<ModelEntry>> list_models(AppContext& app, AccountScope& scope);

// Makes `name` the account's active model and answers the list.
// "недопустимое имя модели" (not a plain name), "модель не найдена" (not a
// .gguf name, no such file, the empty name).
Result<std::vector<ModelEntry>> set_active_model(AppContext& app, AccountScope& scope, std::string_view name);

// Deletes the model `name` (trimmed) and its download leftover "<name>.part",
// clears the active model when it was this one, and answers the list.
// "недопустимое имя модели", "модель <name> не найдена", "сначала остановите
// модель, затем удалите файл" (the active model while the chat model runs),
// "не удалось удалить <path>: <cause>". The hash store keeps its entry.
Result<std::vector<ModelEntry>> delete_model(AppContext& app, AccountScope& scope, std::string_view name);

// Makes the models folder and opens it in the file manager (xdg-open, not
// waited for); answers the folder's path. "не удалось открыть проводник: <cause>".
Result<std::string> reveal_models_dir();

// Opens the window "models", or shows and focuses it when it is open.
// "не удалось открыть окно моделей: <cause>".
Status open_models_window(AppContext& app);

// models_list, models_directory, models_reveal, model_set_active,
// model_delete, models_open_window.
std::span<const NamedEntry> library_command_entries();

}  // namespace kelno::chat
