/*
 * Keeps chat attachments on disk and in the account's memory database. add_attachment names each
 * file by the SHA-256 of its bytes plus a cleaned name, writes it atomically and records it, and
 * for text types also stores its chunks in one transaction. delete_attachment resolves the stored
 * path, refuses one outside the profile, unlinks the file and then drops the row.
 * attachments_block turns ids into the lines the model reads. Before each step that writes, the
 * task's can_write is asked again, so a sign-out midway stops the remaining writes while earlier
 * ones stay.
 */
#include "chat/attachments.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "foundation/digest.hpp"
#include "foundation/file_io.hpp"
#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "memory/memory_db.hpp"
#include "memory/memory_schema.hpp"

namespace kelno::chat {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutsideProfile = "путь вложения находится вне профиля пользователя";
constexpr std::string_view kSignedOut = "требуется вход в Kelno";
// Chunk size handed to memory::chunk_text for each indexed text.
constexpr std::size_t kChunkChars = 1000;

// Tested per decoded code point, so one non-ASCII character such as 'ё' becomes a single '_', not
// one per byte.
bool allowed_in_name(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '-' || c == '.' || c == '_';
}

// Whether `path` lies inside `folder`, both resolved by the file system
// (they must exist), compared component by component.
bool inside(const fs::path& folder, const fs::path& path) {
    std::error_code ec;
    const fs::path real_folder = fs::canonical(folder, ec);
    if (ec) return false;
    const fs::path real_path = fs::canonical(path, ec);
    if (ec) return false;
    // canonical has already folded any '..', so this is a last guard on the resolved path.
    for (const fs::path& part : real_path) {
        if (part == "..") return false;
    }
    // Compared by component, not by text: with folder /p, the path /p/x/f gives true, while /pq/f
    // fails because 'pq' differs from 'p'.
    auto [f, p] = std::mismatch(real_folder.begin(), real_folder.end(), real_path.begin(), real_path.end());
    return f == real_folder.end();
}

}  // namespace

// The path member is a link built from the id, not the file's location on disk.
std::string attachment_info_json(const AttachmentInfo& info) {
    json::Writer w;
    w.begin_object()
        .member("id", info.id)
        .member("name", info.name)
        .member("mime", info.mime)
        .member("sizeBytes", info.size_bytes)
        .member("path", "attachment://" + info.id)
        .member("indexed", info.indexed)
        .end_object();
    return w.take();
}

// Opens a new connection on each call; callers keep it only for their own statements.
Result<sqlite::Db> open_profile_database(const UserPaths& paths) {
    return memory::open_memory_db(paths.memory_db);
}

std::string clean_attachment_name(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    // Only the last part counts: "a/b\c.txt" keeps "c.txt", so no folder part reaches the stored
    // path.
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const utf8::CodePoint cp = utf8::decode(name, i);
        out += allowed_in_name(cp.value) ? char(cp.value) : '_';
        i += cp.size;
    }
    // Reached when nothing is left after the last slash, or when the result would name the folder
    // itself or its parent.
    if (out.empty() || out == "." || out == "..") return "attachment";
    return out;
}

bool is_indexed_attachment(std::string_view clean_name) {
    const std::size_t dot = clean_name.rfind('.');
    // A leading dot alone, as in ".txt", is not taken as an extension.
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string ext(clean_name.substr(dot + 1));
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    for (std::string_view known : {"md", "txt", "csv", "log", "yml", "json", "toml", "yaml"}) {
        if (ext == known) return true;
    }
    return false;
}

Result<AttachmentInfo> add_attachment(const AccountTask& task, std::string_view name, std::string mime,
                                      std::string_view bytes) {
    if (!task.can_write()) return fail(std::string(kSignedOut));
    const UserPaths& paths = task.scope()->paths();

    AttachmentInfo info;
    // Equal bytes give equal ids, so the same content always lands in the same folder, whatever
    // name it is uploaded under.
    info.id = sha256_hex(bytes);
    info.name = clean_attachment_name(name);
    info.mime = std::move(mime);
    info.size_bytes = bytes.size();
    info.indexed = is_indexed_attachment(info.name);

    const fs::path folder = paths.attachments_dir / info.id;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(os_error_text(ec.value()));
    const fs::path file = folder / info.name;
    // Checked again after the folder is made, as before each later write.
    if (!task.can_write()) return fail(std::string(kSignedOut));
    // An error that reports the new file already replaced the target counts as written.
    if (auto written = atomic_write_file(file, bytes); !written && !written.error().replaced()) {
        return fail(os_error_text(written.error().error));
    }
    // The database keeps the path as text, so path bytes that are not UTF-8 are replaced rather
    // than rejected.
    const std::string stored_path = utf8::lossy(file.string());

    if (!task.can_write()) return fail(std::string(kSignedOut));
    KELNO_ASSIGN_OR_RETURN(sqlite::Db db, open_profile_database(paths));
    KELNO_TRY(db.execute(memory_sql::kPutAttachment, info.id, info.name, info.mime, stored_path,
                         static_cast<std::int64_t>(info.size_bytes), info.id, info.indexed ? 1 : 0));

    // Bytes that are not valid UTF-8 are stored and recorded but not chunked, even under a text
    // extension.
    if (info.indexed && utf8::valid_utf8(bytes)) {
        // One commit for all chunks: a large text would otherwise wait for a
        // flush of the disk per chunk. A failing chunk ends the command, and
        // the chunks stored before it stay.
        KELNO_ASSIGN_OR_RETURN(auto tx, sqlite::Transaction::begin(db, sqlite::TransactionKind::Immediate));
        Status stored;
        std::int64_t index = 0;
        for (const std::string& chunk : memory::chunk_text(bytes, kChunkChars)) {
            // Chunks are numbered from 0 in text order.
            auto row = memory::insert_chunk(db, info.name, stored_path, chunk, index++);
            if (!row) {
                stored = fail(std::move(row.error()));
                break;
            }
        }
        // A sign-out after the last chunk returns here, before the commit.
        if (!task.can_write()) return fail(std::string(kSignedOut));
        KELNO_TRY(tx.commit());
        KELNO_TRY(stored);
    }
    return info;
}

Status delete_attachment(const AccountTask& task, std::string_view id) {
    if (!task.can_write()) return fail(std::string(kSignedOut));
    const UserPaths& paths = task.scope()->paths();
    KELNO_ASSIGN_OR_RETURN(sqlite::Db db, open_profile_database(paths));
    KELNO_ASSIGN_OR_RETURN(auto row, db.query_row<std::string>(memory_sql::kAttachmentPath, id));
    if (row) {
        const fs::path stored = std::get<0>(*row);
        // canonical needs the file to exist, so a stored path whose file is gone also fails here,
        // and the row is kept.
        if (!inside(paths.profile_dir, stored)) return fail(std::string(kOutsideProfile));
        if (!task.can_write()) return fail(std::string(kSignedOut));
        // A failed unlink returns before the row is touched, so the row still points at the file.
        if (::unlink(stored.c_str()) != 0) return fail(os_error_text(errno));
    }
    if (!task.can_write()) return fail(std::string(kSignedOut));
    // Runs with or without a found row; for an unknown id the delete matches nothing.
    KELNO_TRY(db.execute(memory_sql::kDeleteAttachment, id));
    return {};
}

Result<std::optional<std::string>> attachments_block(const UserPaths& paths,
                                                     const std::vector<std::string>& ids) {
    if (ids.empty()) return std::optional<std::string>();
    KELNO_ASSIGN_OR_RETURN(sqlite::Db db, open_profile_database(paths));
    // One statement serves every id: it is reset and bound again on each pass.
    KELNO_ASSIGN_OR_RETURN(sqlite::Statement stmt, db.prepare(memory_sql::kAttachmentInfo));
    std::string lines;
    for (const std::string& id : ids) {
        stmt.reset();
        // An id that cannot be bound, has no row or fails to read is skipped rather than failing
        // the whole block.
        if (!stmt.bind_all(id)) continue;
        auto row = stmt.next_row<std::string, std::string, std::string, std::int64_t>();
        if (!row || !*row) continue;
        const auto& [found, name, mime, size] = **row;
        if (!lines.empty()) lines += '\n';
        lines += "- " + name + " (" + mime + ", " + std::to_string(size) + " bytes): attachment://" + found;
    }
    // Every id was unknown, which gives the same empty answer as an empty list.
    if (lines.empty()) return std::optional<std::string>();
    return std::optional<std::string>("## Вложения текущего запроса\n" + lines);
}

}  // namespace kelno::chat
