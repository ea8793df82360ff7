/*
 * Keeps a JSON journal of verified model digests in the data root and lets callers load, save,
 * record and look up entries. Loading reads the whole file, checks that it is UTF-8, parses it
 * against the record schemas below and copies the entries into `Store`'s ordered map; any failure
 * yields an empty store. Saving serialises that map in name order and replaces the file.
 * `record_model_hash` validates the name and digest, then performs load, change and save under one
 * process-wide lock. `lookup_model_hash` reads the file without that lock.
 */
#include "model_hashes/hash_store.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/paths.hpp"
#include "foundation/file_io.hpp"
#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "profile/store.hpp"

namespace kelno::model_hashes {
namespace fs = std::filesystem;

namespace {

// The one lock of all records in this process. It is process-wide rather
// than a state object of the application because the store is shared by
// every account and written from several areas (downloads, import, re-hash)
// that each reach it by the data root alone.
std::mutex& record_lock() {
    // A function-local static is initialised once, safely, even when several threads make the
    // first call together, so every caller gets the same mutex.
    static std::mutex mu;
    return mu;
}

struct StoreFile {
    // Parsing fills an unordered map. `load_model_hash_store` moves its entries into `Store`'s
    // `std::map`, and that map's order is what sorts the names in a saved file.
    std::unordered_map<std::string, ModelHash> models;
};

const json::Record<ModelHash>& model_hash_record() {
    // Of the four keys, only "source" may be missing; a missing "sha256", "sizeBytes" or
    // "verifiedAt" fails the whole parse.
    static const auto r = json::record<ModelHash>(
        "ModelHash", {
                         json::field("sha256", &ModelHash::sha256, json::required()),
                         json::field("sizeBytes", &ModelHash::size_bytes, json::required()),
                         json::field("source", &ModelHash::source, json::none_if_absent()),
                         json::field("verifiedAt", &ModelHash::verified_at, json::required()),
                     });
    return r;
}

const json::Record<StoreFile>& store_file_record() {
    // A file without "models" still parses, as an empty map.
    static const auto r = json::record<StoreFile>(
        "Store", {
                     json::field("models", &StoreFile::models, json::map(model_hash_record()),
                                 json::or_default(std::unordered_map<std::string, ModelHash>{})),
                 });
    return r;
}

fs::path store_path(const fs::path& data_root) { return data_root / kModelHashFileName; }

// Only lower-case letters count, because `record_model_hash` folds ASCII upper case before it
// checks.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_plain_model_name(std::string_view name) {
    if (name == "." || name == "..") return false;
    // The explicit length 4 puts the NUL into the searched set; built from the bare literal, the
    // view would stop at the NUL and search only "/\\:".
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Store load_model_hash_store(const fs::path& data_root) {
    // Opened without blocking: something other than a file in its place
    // cannot hang the reader.
    const auto content = read_small_file(store_path(data_root));
    // A missing, unreadable or non-UTF-8 file and a failed parse all give the same empty store,
    // never an error.
    if (!content || !utf8::valid_utf8(*content)) return {};
    auto file = json::read_text(*content, store_file_record());
    if (!file) return {};
    Store store;
    for (auto& [name, entry] : file->models) store.models.emplace(name, std::move(entry));
    return store;
}

std::string serialize_model_hash_store(const Store& store) {
    json::Writer w(json::Writer::Style::Pretty);
    w.begin_object().key("models").begin_object();
    // Iterating a `std::map` writes names in byte order, so the same store always serialises to
    // the same text.
    for (const auto& [name, entry] : store.models) {
        w.key(name).begin_object();
        w.member("sha256", entry.sha256);
        w.member("sizeBytes", entry.size_bytes);
        w.member("source", entry.source);
        w.member("verifiedAt", entry.verified_at);
        w.end_object();
    }
    w.end_object().end_object();
    return w.take();
}

Status save_model_hash_store(const fs::path& data_root, const Store& store) {
    std::error_code ec;
    // An existing folder is not an error for `create_directories`, so saving again needs no check
    // first.
    fs::create_directories(data_root, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return profile::replace_file(store_path(data_root), serialize_model_hash_store(store));
}

Status record_model_hash(const fs::path& data_root, std::string_view name, std::string_view sha256,
                         std::uint64_t size_bytes, std::optional<std::string_view> source) {
    // `is_plain_model_name` accepts the empty text, so the emptiness check is made here.
    if (name.empty() || !is_plain_model_name(name)) return fail("недопустимое имя модели для журнала");
    // Trim and fold first, so "  ABC…  " with 64 digits is stored as "abc…".
    std::string digest(utf8::trim(sha256));
    std::ranges::transform(digest, digest.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; });
    // The length is checked after folding: 63 digits, or a 'g' anywhere, fails before the lock is
    // taken.
    if (digest.size() != 64 || !std::ranges::all_of(digest, is_hex_digit))
        return fail("SHA-256 должен быть 64 шестнадцатеричных символа");

    // The lock spans load, change and save, so two concurrent records cannot each save a store
    // that lacks the other's entry.
    std::lock_guard lock(record_lock());
    // A corrupt file loads as empty, so the save below replaces it with a store holding only this
    // entry.
    Store store = load_model_hash_store(data_root);
    store.models.insert_or_assign(std::string(name),
                                  ModelHash{
                                      .sha256 = std::move(digest),
                                      .size_bytes = size_bytes,
                                      .source = source ? std::optional<std::string>(*source) : std::nullopt,
                                      .verified_at = unix_now_secs(),
                                  });
    return save_model_hash_store(data_root, store);
}

std::optional<ModelHash> lookup_model_hash(const fs::path& data_root, std::string_view name) {
    // Takes no lock and parses the whole file to find one name; a record that runs at the same
    // time may or may not be visible.
    Store store = load_model_hash_store(data_root);
    auto it = store.models.find(std::string(name));
    if (it == store.models.end()) return std::nullopt;
    return it->second;
}

}  // namespace kelno::model_hashes
