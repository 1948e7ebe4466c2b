// Run ledger: one record per answered question in the `runs` table of the main database (or of
// the PostgreSQL database of DATABASE_URL), with an in-memory store when the SQLite file
// cannot be opened. Safe for concurrent calls:
// each store serialises its statements under its own lock.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "records/paths.h"
#include "util/json.h"

namespace sg {

// One store class per backend (SQLite, in memory, PostgreSQL) behind LedgerStore. The learning journal
// has the same pair, but no store abstraction serves both without hiding what each keeps:
// the memory ledger keeps whole run contexts and searches their JSON text, the memory journal
// keeps a few columns and no tags, and the SQLite sides share nothing beyond the readers and
// opener in records/values.h.
class LedgerStore;

class Ledger {
 public:
  // With cfg.DATABASE_URL set, the PostgreSQL store there (an unreachable server throws
  // StartError; `db_path` is then not used). Otherwise the SQLite store at main_db_path() (or
  // `db_path`), and on any failure the in-memory store.
  explicit Ledger(const EnhancedConfig& cfg);
  Ledger(const EnhancedConfig& cfg, const std::string& db_path);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Stores the run context map and returns the new run id (1, 2, ...). Errors propagate.
  int64_t log(const Json& run_ctx);

  // Runs whose answer or refined query contains `text` (SQLite) or whose whole context does
  // (in memory), newest first: maps of id, ts, user_id, intent, harmony, snippet.
  Json query_semantic(std::string_view text, int64_t limit = 20);

  // {count, harmony_avg, last_ts, db_path, backend}; on PostgreSQL db_path is "postgresql"
  // alone (no host, user or database name).
  Json summary();

  // "sqlite", "memory" or "postgresql".
  const std::string& backend() const { return backend_; }

 private:
  std::unique_ptr<LedgerStore> store_;
  std::string backend_;
};

}  // namespace sg
