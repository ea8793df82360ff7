/*
 * Holds memory.db's schema as nine CREATE scripts, gathered in kSchema in the order they run, and
 * the text of every statement the memory code binds and steps. Each script uses IF NOT EXISTS, so
 * running all of kSchema on a file that already has the tables changes nothing. A chunk is written
 * between kChunkSavepoint and kChunkRelease or kChunkRollback, with the id of the memory_documents
 * row just inserted bound as kInsertFts's rowid; that shared number is the only link between a
 * chunk and its full-text row. Observability rows point at each other by their text trace_id and
 * span_id, not by the integer ids.
 */
#pragma once
// memory.db: its schema and every statement run on it, in one place.
// Parameters are numbered ?1, ?2, ... in the order the comments give. Times
// written by column defaults are SQLite's datetime('now') texts (UTC).

#include <array>
#include <string_view>

namespace kelno::memory_sql {

// ---- schema (every statement is safe to run again) ---------------------------

// The graph memory: created with the rest, used by nothing yet.
inline constexpr std::string_view kCreateEntities =
    "CREATE TABLE IF NOT EXISTS memory_entities (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    name TEXT NOT NULL,\n"
    "    entity_type TEXT NOT NULL DEFAULT 'concept',\n"
    "    properties TEXT NOT NULL DEFAULT '{}',\n"
    "    confidence REAL NOT NULL DEFAULT 1.0,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    updated_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    source TEXT\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_memory_entities_name_type ON memory_entities(name, "
    "entity_type);\n";

// Each relationship joins two entities. ON DELETE CASCADE removes it when either entity row is
// deleted, on connections with foreign keys on, as open_memory_db sets them. The three indexes
// serve lookups from either end and by relationship kind.
inline constexpr std::string_view kCreateRelationships =
    "CREATE TABLE IF NOT EXISTS memory_relationships (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    source_entity_id INTEGER NOT NULL REFERENCES memory_entities(id) ON DELETE CASCADE,\n"
    "    target_entity_id INTEGER NOT NULL REFERENCES memory_entities(id) ON DELETE CASCADE,\n"
    "    relationship TEXT NOT NULL,\n"
    "    properties TEXT NOT NULL DEFAULT '{}',\n"
    "    confidence REAL NOT NULL DEFAULT 1.0,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    source TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_memory_relationships_source ON memory_relationships(source_entity_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_memory_relationships_target ON memory_relationships(target_entity_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_memory_relationships_type ON memory_relationships(relationship);\n";

// Each fact belongs to one entity and is removed with it in the same way; idx_memory_facts_entity
// lets both the listing of an entity's facts and that cascade find the rows without scanning the
// table.
inline constexpr std::string_view kCreateFacts =
    "CREATE TABLE IF NOT EXISTS memory_facts (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    entity_id INTEGER NOT NULL REFERENCES memory_entities(id) ON DELETE CASCADE,\n"
    "    fact_text TEXT NOT NULL,\n"
    "    source TEXT,\n"
    "    confidence REAL NOT NULL DEFAULT 1.0,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_memory_facts_entity ON memory_facts(entity_id);\n";

// Observability: a trace per operation, its spans, and measured values.
inline constexpr std::string_view kCreateTraces =
    "CREATE TABLE IF NOT EXISTS obs_traces (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    trace_id TEXT NOT NULL UNIQUE,\n"
    "    name TEXT NOT NULL,\n"
    "    start_time TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    end_time TEXT,\n"
    "    duration_ms INTEGER,\n"
    "    metadata TEXT NOT NULL DEFAULT '{}',\n"
    "    status TEXT NOT NULL DEFAULT 'running',\n"
    "    error TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_obs_traces_trace_id ON obs_traces(trace_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_obs_traces_start_time ON obs_traces(start_time);\n";

// trace_id references obs_traces(trace_id), which is UNIQUE. With foreign keys on, a span can only
// be inserted after its trace's row exists, and deleting the trace deletes its spans.
// parent_span_id has no foreign key: nesting rests only on the value written. status stays
// 'running' until kFinishSpan sets it.
inline constexpr std::string_view kCreateSpans =
    "CREATE TABLE IF NOT EXISTS obs_spans (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    trace_id TEXT NOT NULL REFERENCES obs_traces(trace_id) ON DELETE CASCADE,\n"
    "    span_id TEXT NOT NULL UNIQUE,\n"
    "    parent_span_id TEXT,\n"
    "    name TEXT NOT NULL,\n"
    "    start_time TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    end_time TEXT,\n"
    "    duration_ms INTEGER,\n"
    "    input TEXT NOT NULL DEFAULT '{}',\n"
    "    output TEXT NOT NULL DEFAULT '{}',\n"
    "    metadata TEXT NOT NULL DEFAULT '{}',\n"
    "    status TEXT NOT NULL DEFAULT 'running',\n"
    "    error TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_obs_spans_trace_id ON obs_spans(trace_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_obs_spans_span_id ON obs_spans(span_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_obs_spans_parent ON obs_spans(parent_span_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_obs_spans_name ON obs_spans(name);\n";

// trace_id and span_id are both nullable, so a metric may hang off a trace, a span, both or
// neither. A NULL key is not checked, and deleting the referenced trace or span deletes the
// metric.
inline constexpr std::string_view kCreateMetrics =
    "CREATE TABLE IF NOT EXISTS obs_metrics (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    trace_id TEXT REFERENCES obs_traces(trace_id) ON DELETE CASCADE,\n"
    "    span_id TEXT REFERENCES obs_spans(span_id) ON DELETE CASCADE,\n"
    "    name TEXT NOT NULL,\n"
    "    value REAL NOT NULL,\n"
    "    unit TEXT,\n"
    "    timestamp TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    tags TEXT NOT NULL DEFAULT '{}'\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_obs_metrics_trace_id ON obs_metrics(trace_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_obs_metrics_span_id ON obs_metrics(span_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_obs_metrics_name ON obs_metrics(name);\n"
    "CREATE INDEX IF NOT EXISTS idx_obs_metrics_timestamp ON obs_metrics(timestamp);\n";

// The full-text index of the chunks; its rowid is the chunk's memory_documents id.
inline constexpr std::string_view kCreateFts =
    "CREATE VIRTUAL TABLE IF NOT EXISTS memory_fts USING fts5(title, content, source, "
    "tokenize='unicode61');\n";

// One row per chunk. chunk_index is whatever position the caller passes, and
// idx_memory_documents_source finds all chunks of one source. No trigger ties this table to
// memory_fts, so keeping the full-text rowids equal to these ids falls to the code that writes
// both.
inline constexpr std::string_view kCreateDocuments =
    "CREATE TABLE IF NOT EXISTS memory_documents (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    title TEXT NOT NULL,\n"
    "    source TEXT NOT NULL,\n"
    "    content TEXT NOT NULL,\n"
    "    chunk_index INTEGER NOT NULL DEFAULT 0,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_memory_documents_source ON memory_documents(source);\n";

// Keyed by a text id. kPutAttachment's INSERT OR REPLACE removes any row with the same id and
// inserts a new one, so created_at takes the time of the latest put, and indexed falls back to
// whatever ?7 carries.
inline constexpr std::string_view kCreateAttachments =
    "CREATE TABLE IF NOT EXISTS attachments (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    name TEXT NOT NULL,\n"
    "    mime TEXT NOT NULL DEFAULT 'application/octet-stream',\n"
    "    path TEXT NOT NULL,\n"
    "    size_bytes INTEGER NOT NULL,\n"
    "    sha256 TEXT NOT NULL,\n"
    "    indexed INTEGER NOT NULL DEFAULT 0,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_attachments_created_at ON attachments(created_at);\n";

// The whole schema script, in this order.
inline constexpr std::array kSchema{kCreateEntities, kCreateRelationships, kCreateFacts,
                                    kCreateTraces,   kCreateSpans,         kCreateMetrics,
                                    kCreateFts,      kCreateDocuments,     kCreateAttachments};

// ---- chunks ------------------------------------------------------------------

// ?1 title, ?2 source, ?3 content, ?4 chunk_index.
inline constexpr std::string_view kInsertDocument =
    "INSERT INTO memory_documents (title, source, content, chunk_index) VALUES (?1, ?2, ?3, ?4)";
// ?1 rowid (the memory_documents id), ?2 title, ?3 content, ?4 source.
inline constexpr std::string_view kInsertFts =
    "INSERT INTO memory_fts (rowid, title, content, source) VALUES (?1, ?2, ?3, ?4)";
// The two rows of one chunk as one unit, also inside a longer transaction.
inline constexpr std::string_view kChunkSavepoint = "SAVEPOINT insert_chunk";
// On success, RELEASE folds the savepoint's changes into the caller's open transaction, or commits
// them when no transaction was open.
inline constexpr std::string_view kChunkRelease = "RELEASE insert_chunk";
// ROLLBACK TO alone undoes the chunk's rows but leaves the savepoint open; the RELEASE after it
// closes it. This text holds two statements, so it needs a call that runs every statement in it,
// since preparing it would compile only the first.
inline constexpr std::string_view kChunkRollback = "ROLLBACK TO insert_chunk; RELEASE insert_chunk";

// ---- attachments -------------------------------------------------------------

// ?1 id, ?2 name, ?3 mime, ?4 path, ?5 size_bytes, ?6 sha256, ?7 indexed.
inline constexpr std::string_view kPutAttachment =
    "INSERT OR REPLACE INTO attachments (id, name, mime, path, size_bytes, sha256, indexed) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// ?1 id -> path.
inline constexpr std::string_view kAttachmentPath = "SELECT path FROM attachments WHERE id = ?1";
// ?1 id -> id, name, mime, size_bytes.
inline constexpr std::string_view kAttachmentInfo =
    "SELECT id, name, mime, size_bytes FROM attachments WHERE id = ?1";
// ?1 id.
inline constexpr std::string_view kDeleteAttachment = "DELETE FROM attachments WHERE id = ?1";

// ---- observability -----------------------------------------------------------

// ?1 trace_id, ?2 name, ?3 start_time, ?4 metadata.
inline constexpr std::string_view kInsertTrace =
    "INSERT INTO obs_traces (trace_id, name, start_time, metadata, status) VALUES (?1, ?2, ?3, ?4, "
    "'running')";
// ?1 end_time, ?2 duration_ms, ?3 status, ?4 error, ?5 trace_id.
inline constexpr std::string_view kFinishTrace =
    "UPDATE obs_traces SET end_time = ?1, duration_ms = ?2, status = ?3, error = ?4 WHERE trace_id = ?5";
// ?1 trace_id, ?2 span_id, ?3 parent_span_id, ?4 name, ?5 start_time, ?6 input, ?7 metadata.
inline constexpr std::string_view kInsertSpan =
    "INSERT INTO obs_spans (trace_id, span_id, parent_span_id, name, start_time, input, metadata, status) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'running')";
// ?1 end_time, ?2 duration_ms, ?3 output, ?4 status, ?5 error, ?6 span_id.
inline constexpr std::string_view kFinishSpan =
    "UPDATE obs_spans SET end_time = ?1, duration_ms = ?2, output = ?3, status = ?4, error = ?5 "
    "WHERE span_id = ?6";
// ?1 trace_id, ?2 span_id, ?3 name, ?4 value, ?5 unit, ?6 tags.
inline constexpr std::string_view kInsertMetric =
    "INSERT INTO obs_metrics (trace_id, span_id, name, value, unit, tags) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

}  // namespace kelno::memory_sql
