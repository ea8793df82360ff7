#pragma once
// The account's memory database (memory.db): chunks of documents with their
// full-text index, the observability records, the attachments. Every user
// opens its own connection and drops it when done.
//
// Process-wide state: the schema script runs once per database file and
// process, not on every opening (a chat turn opens the file each time). The
// files whose schema this process has made sure of are kept in one set
// behind a mutex, keyed by the file's identity; a file deleted and made anew
// is judged by its own content and gets the schema again.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/sqlite.hpp"

namespace kelno::memory {

// Opens `path` read-write (creating the file, not its folder), foreign keys
// on, a busy timeout of 5 s, the default rollback journal, and makes sure
// every table of the schema is there. Error: the database's message.
Result<sqlite::Db> open_memory_db(const std::filesystem::path& path);

// The chunks of `text`, in order: the text is cut at blank lines ("\n\n")
// into paragraphs, each trimmed of Unicode white space; empty ones are
// dropped. Paragraphs are joined (again by "\n\n") while the chunk stays
// within `max_chars` characters (code points; 0 counts as 1). A paragraph
// longer than that stands alone and is cut at white space into runs of words
// joined by single spaces; a word longer than `max_chars` is cut into pieces
// of `max_chars` characters. No chunk is empty or begins or ends with white
// space; an empty or blank text has none.
std::vector<std::string> chunk_text(std::string_view text, std::size_t max_chars);

// Stores one chunk in memory_documents and, under the same row id, in
// memory_fts: both rows or neither (a savepoint, so it may run inside a
// caller's transaction). Gives the row id. Error: the database's message.
Result<std::int64_t> insert_chunk(sqlite::Db& db, std::string_view title, std::string_view source,
                                  std::string_view content, std::int64_t chunk_index);

}  // namespace kelno::memory
