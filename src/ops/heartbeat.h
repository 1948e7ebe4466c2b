// The heartbeat: a pulse of the running service (uptime, a nominal latency figure, the scroll
// count, the run ledger's summary and the learning journal's recent signals). It reads the main
// database through a ledger and a journal of its own, never the ones asks write through.
// `check` may be called from any number of threads at once and never throws.
#pragma once
#include <memory>
#include <string>

#include "core/settings.h"
#include "index/index_census.h"
#include "records/learning.h"
#include "records/ledger.h"
#include "util/json.h"

namespace sg::ops {

class Heartbeat {
 public:
  // The service's heartbeat: the main database and the given census (which must outlive it).
  // The uptime counts from here.
  Heartbeat(const EnhancedConfig& cfg, index::IndexCensus& census);
  // The same over the database file `db_path`.
  Heartbeat(const EnhancedConfig& cfg, index::IndexCensus& census, const std::string& db_path);

  // The pulse, keys in this order: ok (true), uptime_sec, lat_ms (a random figure in [2, 5),
  // not a measurement), queue_depth (0), scrolls_loaded, ledger, learning. A failing ledger or
  // journal gives {"error": <text>} under its key.
  Json check();

 private:
  double started_;  // wall clock, seconds
  index::IndexCensus& census_;
  std::unique_ptr<Ledger> ledger_;
  std::unique_ptr<Learning> learning_;
};

}  // namespace sg::ops
