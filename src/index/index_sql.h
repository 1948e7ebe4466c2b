// The statements that define the scroll index's documents and rank them, shared by the index,
// its readers and the benchmark that measures the ranking alone (the floor of an ask).
#pragma once

namespace sg::index::schema {

inline constexpr const char* kDocsSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS docs ("
    "  id TEXT PRIMARY KEY, title TEXT, series TEXT, ts REAL, epoch TEXT, symbols TEXT,"
    "  text TEXT);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS docs_fts USING fts5("
    "  id, title, series, text, tokenize = 'porter');"
    "CREATE INDEX IF NOT EXISTS idx_docs_series ON docs(series);"
    "CREATE INDEX IF NOT EXISTS idx_docs_ts ON docs(ts);"
    "CREATE INDEX IF NOT EXISTS idx_docs_series_id ON docs(series, id);";

inline constexpr const char* kInsertDoc =
    "INSERT OR REPLACE INTO docs (id,title,series,ts,epoch,symbols,text) VALUES (?,?,?,?,?,?,?)";
// The full-text twin takes its document's row number (last_insert_rowid of kInsertDoc).
inline constexpr const char* kInsertFts =
    "INSERT OR REPLACE INTO docs_fts (rowid,id,title,series,text) VALUES (?,?,?,?,?)";

// The ranking runs over the full-text table alone and only the winners' rows are read from
// `docs`: joining first would read every matching document before the sort. Replacing a
// document removes its old full-text row, so every ranked row has its document.
inline constexpr const char* kSearch =
    "SELECT d.id, d.title, d.series, d.ts, d.epoch, d.symbols, d.text, m.bm25_score "
    "FROM (SELECT rowid AS rid, bm25(docs_fts) AS bm25_score FROM docs_fts "
    "      WHERE docs_fts MATCH ? ORDER BY bm25_score ASC LIMIT ?) m "
    "JOIN docs d ON d.rowid = m.rid ORDER BY m.bm25_score ASC";

// The ranking alone: the documents' keys (kDocKey) are shared between searches until the next
// write and their texts are read only for the few that win (kDocByRowid), so the losers' texts
// are never read, copied or sorted.
inline constexpr const char* kRank =
    "SELECT rowid AS rid, bm25(docs_fts) AS bm25_score FROM docs_fts "
    "WHERE docs_fts MATCH ? ORDER BY bm25_score ASC LIMIT ?";
inline constexpr const char* kDocKey = "SELECT id, series, ts FROM docs WHERE rowid=?";
inline constexpr const char* kDocByRowid =
    "SELECT id, title, series, ts, epoch, symbols, text FROM docs WHERE rowid=?";

// A reader's connection: never writes, with a small page cache of its own.
inline constexpr const char* kReaderPragmas = "PRAGMA query_only=1; PRAGMA cache_size=-1024;";

}  // namespace sg::index::schema
