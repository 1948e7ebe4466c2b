// The records' shared PostgreSQL database (DATABASE_URL): one connection pool per URL for the
// whole process (pg::shared_pool), and the helpers the PostgreSQL sides of the
// stores share (schema creation, row readers, the identity lock). Safe from any thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "util/json.h"
#include "util/pg.h"

namespace sg::records {

// The pool of `url`, shared by every store of the process that names the same URL while any
// of them lives. Created and connected on first use: a URL that is not postgresql:// or a
// server that cannot be reached throws StartError naming DATABASE_URL (password masked),
// since records kept nowhere would be lost without anyone knowing.
std::shared_ptr<pg::Pool> shared_pool(const std::string& url);

// Runs `schema` (CREATE ... IF NOT EXISTS statements) in one transaction under the schema
// lock, so replicas starting together do not race on the catalog.
void ensure_pg_schema(pg::Pool& pool, const char* schema);

// Takes the identity lock until the end of the caller's transaction. Every transaction that
// creates, merges or removes travelers and identities takes it first: that is the write lock
// the SQLite file gives those same transactions, held across replicas.
void lock_identities(pg::Conn& c);

// Cell (row, col) as JSON: integer, floating number, text or null.
Json cell_json(const pg::Result& r, int row, int col);

}  // namespace sg::records
