#include "memory/memory_db.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/utf8.hpp"
#include "memory/memory_schema.hpp"

namespace kelno::memory {
namespace {

// ---- the schema, once per file ----------------------------------------------

struct FileIdentity {
    dev_t device;
    ino_t inode;
    auto operator<=>(const FileIdentity&) const = default;
};

// The files whose schema this process has made sure of, each with the
// schema cookie (PRAGMA schema_version) the file had right after. A file at
// the same identity with another cookie is another file (an inode number
// reused after a delete) or one whose schema someone changed: it gets the
// script again.
struct SchemaRegistry {
    std::mutex mu;
    std::map<FileIdentity, std::int64_t> done;
};

SchemaRegistry& registry() {
    static SchemaRegistry r;
    return r;
}

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

Result<std::int64_t> schema_cookie(sqlite::Db& db) {
    KELNO_ASSIGN_OR_RETURN(auto row, db.query_row<std::int64_t>("PRAGMA schema_version"));
    return row ? std::get<0>(*row) : 0;
}

Status run_schema(sqlite::Db& db) {
    KELNO_ASSIGN_OR_RETURN(auto tx, sqlite::Transaction::begin(db, sqlite::TransactionKind::Immediate));
    for (std::string_view script : memory_sql::kSchema) KELNO_TRY(db.exec(script));
    return tx.commit();
}

Status ensure_schema(sqlite::Db& db, const std::filesystem::path& path) {
    const std::optional<FileIdentity> id = identity_of(path);
    if (!id) return run_schema(db);  // no file of its own (":memory:"): every time
    KELNO_ASSIGN_OR_RETURN(const std::int64_t cookie, schema_cookie(db));
    {
        std::lock_guard lock(registry().mu);
        auto it = registry().done.find(*id);
        if (it != registry().done.end() && it->second == cookie) return {};
    }
    KELNO_TRY(run_schema(db));
    KELNO_ASSIGN_OR_RETURN(const std::int64_t after, schema_cookie(db));
    std::lock_guard lock(registry().mu);
    registry().done.insert_or_assign(*id, after);
    return {};
}

// ---- chunks -------------------------------------------------------------------

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += utf8::decode(s, i).size) ++n;
    return n;
}

// The byte length of the first `count` code points of `s`.
std::size_t prefix_bytes(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    for (; i < s.size() && count > 0; --count) i += utf8::decode(s, i).size;
    return i;
}

// The words of `s`: its runs of characters other than Unicode white space.
std::vector<std::string_view> words_of(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        const utf8::CodePoint cp = utf8::decode(s, i);
        if (utf8::is_white_space(cp.value)) {
            if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += cp.size;
    }
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

// A paragraph longer than `max` characters: runs of its words joined by
// single spaces, each at most `max` characters; a longer word is cut.
void cut_paragraph(std::string_view paragraph, std::size_t max, std::vector<std::string>& out) {
    std::string buffer;
    std::size_t buffer_chars = 0;
    for (std::string_view word : words_of(paragraph)) {
        const std::size_t chars = code_points(word);
        if (buffer.empty()) {
            buffer.assign(word);
            buffer_chars = chars;
        } else if (buffer_chars + 1 + chars > max) {
            out.push_back(std::exchange(buffer, std::string(word)));
            buffer_chars = chars;
        } else {
            buffer += ' ';
            buffer += word;
            buffer_chars += 1 + chars;
        }
        // Only a single word can be longer than `max`: cut it.
        while (buffer_chars > max) {
            const std::size_t cut = prefix_bytes(buffer, max);
            out.push_back(buffer.substr(0, cut));
            buffer.erase(0, cut);
            buffer_chars -= max;
        }
    }
    if (!buffer.empty()) out.push_back(std::move(buffer));
}

}  // namespace

Result<sqlite::Db> open_memory_db(const std::filesystem::path& path) {
    sqlite::OpenOptions options;
    options.mode = sqlite::OpenMode::ReadWriteCreate;
    options.busy_timeout = std::chrono::milliseconds(5000);
    options.foreign_keys = true;
    options.wal = false;
    KELNO_ASSIGN_OR_RETURN(sqlite::Db db, sqlite::Db::open(path, options));
    KELNO_TRY(ensure_schema(db, path));
    return db;
}

std::vector<std::string> chunk_text(std::string_view text, std::size_t max_chars) {
    const std::size_t max = max_chars == 0 ? 1 : max_chars;
    std::vector<std::string> out;
    std::string current;
    std::size_t current_chars = 0;
    auto flush = [&] {
        if (!current.empty()) out.push_back(std::exchange(current, std::string()));
        current_chars = 0;
    };
    for (std::size_t pos = 0; pos <= text.size();) {
        const std::size_t blank = text.find("\n\n", pos);
        const std::size_t end = blank == std::string_view::npos ? text.size() : blank;
        const std::string_view paragraph = utf8::trim(text.substr(pos, end - pos));
        pos = end + 2;
        if (paragraph.empty()) continue;
        const std::size_t chars = code_points(paragraph);
        if (chars > max) {
            flush();
            cut_paragraph(paragraph, max, out);
            continue;
        }
        if (!current.empty() && current_chars + 2 + chars > max) flush();
        if (!current.empty()) {
            current += "\n\n";
            current_chars += 2;
        }
        current += paragraph;
        current_chars += chars;
    }
    flush();
    return out;
}

Result<std::int64_t> insert_chunk(sqlite::Db& db, std::string_view title, std::string_view source,
                                  std::string_view content, std::int64_t chunk_index) {
    // Both rows or neither, inside a caller's transaction as well.
    KELNO_TRY(db.exec(memory_sql::kChunkSavepoint));
    auto id = [&]() -> Result<std::int64_t> {
        KELNO_TRY(db.execute(memory_sql::kInsertDocument, title, source, content, chunk_index));
        const std::int64_t row = db.last_insert_rowid();
        KELNO_TRY(db.execute(memory_sql::kInsertFts, row, title, content, source));
        return row;
    }();
    if (!id) {
        (void)db.exec(memory_sql::kChunkRollback);
        return id;
    }
    KELNO_TRY(db.exec(memory_sql::kChunkRelease));
    return id;
}

}  // namespace kelno::memory
