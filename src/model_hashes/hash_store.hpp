#pragma once
// The journal of verified model digests: models.lock.json directly in the
// data root (app_data_root()), shared by all accounts, so it stays put when
// KELNO_MODELS_DIR moves the models folder elsewhere. One entry per model
// file name (compared byte for byte): the SHA-256 verified for the file, its
// size at that moment, where the digest came from and when it was recorded.
//
// The file: {"models": {"<name>": {"sha256", "sizeBytes", "source",
// "verifiedAt"}}}, pretty-printed with two spaces, names in byte order.
// Readers ignore unknown keys; "models" may be missing and "source" missing
// or null. A file that breaks any other rule reads as an empty store whole.
// Nothing is held in memory: every call reads the file anew, and every
// record rewrites it through the atomic writer.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace kelno::model_hashes {

inline constexpr std::string_view kModelHashFileName = "models.lock.json";

struct ModelHash {
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t size_bytes = 0;
    std::optional<std::string> source;  // "local", "manual-verify" or a hub repository id
    std::uint64_t verified_at = 0;      // whole seconds since 1970-01-01 UTC

    bool operator==(const ModelHash&) const = default;
};

struct Store {
    std::map<std::string, ModelHash> models;  // ordered by name, byte order

    bool operator==(const Store&) const = default;
};

// A name given for a model file: no "/", "\", ":" or NUL (which would cut
// the name short on its way to the system), and not "." or "..".
// The empty text passes; each caller decides what an empty name means.
bool is_plain_model_name(std::string_view name);

// The store in `data_root`/models.lock.json; empty when the file is missing,
// unreadable, not UTF-8 or breaks the rules above. Never an error.
Store load_model_hash_store(const std::filesystem::path& data_root);

// The file's text for `store`.
std::string serialize_model_hash_store(const Store& store);

// Writes `store` as `data_root`/models.lock.json, making the folder first.
// The error is the system's message text; a failed write leaves the old file.
Status save_model_hash_store(const std::filesystem::path& data_root, const Store& store);

// Records `sha256` (trimmed, ASCII upper case folded) and `size_bytes` for
// the model file `name`, replacing any entry of that name, stamped now.
// Errors, checked in this order, the file untouched:
//   "недопустимое имя модели для журнала" (empty or not a plain name),
//   "SHA-256 должен быть 64 шестнадцатеричных символа";
// then those of save_model_hash_store. Records of the whole process are
// serialised by one lock (see hash_store.cpp); may run on any thread.
Status record_model_hash(const std::filesystem::path& data_root, std::string_view name,
                         std::string_view sha256, std::uint64_t size_bytes,
                         std::optional<std::string_view> source);

// A copy of the entry stored under exactly `name`, or none. Takes no lock.
std::optional<ModelHash> lookup_model_hash(const std::filesystem::path& data_root, std::string_view name);

}  // namespace kelno::model_hashes
