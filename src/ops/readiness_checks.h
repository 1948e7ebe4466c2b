// The service's readiness checks, each one Check of ops/readiness.h. Every reference and
// getter must outlive the Readiness that runs them; all run on its refresh thread.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "core/settings.h"
#include "index/reindex_routes.h"
#include "ops/readiness.h"
#include "records/ledger.h"

namespace sg::ops {

// The records accept a write: a write probe of each database file that asks write (the main
// database and the identity registry's), or with DATABASE_URL a round trip on the pool.
Check records_check(const EnhancedConfig& cfg);

// The run ledger keeps its runs in its store, not in the memory fallback it took at start
// (which only a restart undoes). `ledger` gives null before start-up.
Check ledger_check(std::function<Ledger*()> ledger);

// The scroll index file can be written (memory mode has no file and is always fine).
Check index_check(index::ScrollIndex& idx);

// The scroll folder exists and can be read.
Check scrolls_check(std::string scrolls_dir);

// Advisory: the start-up load's state ("skipped", "running", "done" or "failed"); searches
// answer during a load, so it never makes the service unready.
Check startup_load_check(index::IndexControl& ctl);

// What the model client last did; advisory, since asks answer with the rendered fallback.
struct ModelReport {
  bool configured = false;
  std::string last_outcome;  // "" before any call
  std::optional<double> last_ok_at;
  std::optional<double> last_at;
};
Check model_check(std::function<ModelReport()> report);

}  // namespace sg::ops
