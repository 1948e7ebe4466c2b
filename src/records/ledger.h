// Run ledger: one record per answered question in the `runs` table of the main database,
// with an in-memory store when that database cannot be opened. Safe for concurrent calls:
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

// One store class per backend (SQLite, in memory) behind LedgerStore. The learning journal
// has the same pair, but no store abstraction serves both without hiding what each keeps:
// the memory ledger keeps whole run contexts and searches their JSON text, the memory journal
// keeps a few columns and no tags, and the SQLite sides share nothing beyond the readers and
// opener in records/values.h.
class LedgerStore;

class Ledger {
 public:
  // Opens the SQLite store at main_db_path(); on any failure uses the in-memory store.
  // The settings record is accepted for the owner's sake and not read.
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

  // {count, harmony_avg, last_ts, db_path, backend}.
  Json summary();

  // "sqlite" or "memory".
  const std::string& backend() const { return backend_; }

 private:
  std::unique_ptr<LedgerStore> store_;
  std::string backend_;
};

}  // namespace sg
