#pragma once
// Files attached to chat messages: stored once per content under the
// account's attachments folder (a folder named by the SHA-256 of the bytes),
// registered in the account's memory database and, for plain-text types,
// cut into chunks of the local search store.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/account_scope.hpp"
#include "core/command.hpp"
#include "foundation/result.hpp"
#include "foundation/sqlite.hpp"

namespace kelno::chat {

// What attachment_add answers (AttachmentInfo).
struct AttachmentInfo {
    std::string id;  // SHA-256 of the bytes, 64 lower-case hex digits
    std::string name;
    std::string mime;
    std::uint64_t size_bytes = 0;
    bool indexed = false;
};

// {"id","name","mime","sizeBytes","path":"attachment://<id>","indexed"}.
std::string attachment_info_json(const AttachmentInfo& info);

// The account's memory database (memory.db), opened for one use. Error: the
// database's own text.
Result<sqlite::Db> open_profile_database(const UserPaths& paths);

// The name an attachment is stored under: the part after the last slash or
// backslash, every character but ASCII letters, digits, space, '-', '.' and
// '_' replaced by '_'; "attachment" for an empty name, "." and "..".
std::string clean_attachment_name(std::string_view name);

// Whether a stored name is of a type whose text goes to the search store
// (extension md, txt, csv, log, yml, json, toml or yaml, any case).
bool is_indexed_attachment(std::string_view clean_name);

// Stores the bytes as <attachments>/<id>/<clean name> (atomically), writes
// the attachments row and, for an indexed type whose bytes are UTF-8, the
// text's chunks. Errors: the system's or the database's own text; the steps
// done before a failure stay done. Nothing is written once the task can no
// longer write ("требуется вход в Kelno").
Result<AttachmentInfo> add_attachment(const AccountTask& task, std::string_view name, std::string mime,
                                      std::string_view bytes);

// Removes the attachment's file and then its row; an unknown id changes
// nothing. A stored path that does not resolve into the profile folder fails
// with "путь вложения находится вне профиля пользователя" and removes
// nothing.
Status delete_attachment(const AccountTask& task, std::string_view id);

// The entries of attachment_add and attachments_delete.
std::span<const NamedEntry> attachment_command_entries();

// The text that names a message's attachments for the model:
// "## Вложения текущего запроса\n" and one line "- <name> (<mime>, <size>
// bytes): attachment://<id>" per id found (ids in the given order, repeats
// kept, unknown ones left out), joined with line feeds. None when `ids` is
// empty or none of them is known. Errors: the database's own text.
Result<std::optional<std::string>> attachments_block(const UserPaths& paths,
                                                     const std::vector<std::string>& ids);

}  // namespace kelno::chat
