// The operators' read-only routes: GET /heartbeat, /rites, /ledger/summary, /learning/summary
// and GET /status. Each is a blocking handler tracked under its own route label; they may run
// beside asks and each other, and change nothing but the request metrics and the event log.
#pragma once
#include <functional>

#include "core/web.h"
#include "index/index_census.h"
#include "ops/heartbeat.h"
#include "ops/rites.h"
#include "records/learning.h"
#include "records/ledger.h"
#include "util/json.h"

namespace sg::ops {

// What the routes read. Everything referenced must outlive the route table; the getters are
// called at each request (the application's ledger and journal exist only after start-up).
struct StatusSources {
  Heartbeat& heartbeat;
  Rites& rites;
  std::function<Ledger&()> ledger;
  std::function<Learning&()> learning;
};

// Registers, in this order, GET /heartbeat, /rites, /ledger/summary and /learning/summary.
void add_status_routes(web::Routes& routes, const StatusSources& sources);

// Registers GET /safeguards/status (tracked as "safeguards_status"); `report` gives the body.
void add_safeguards_status_route(web::Routes& routes, std::function<Json()> report);

// The GET /status body, keys in this order: ok (true), scrolls_loaded (the index's document
// count), indexing (a load is running), index_stats (the last-load statistics, empty before any
// load, then `arcs`: documents per series, largest first, those without a series as "other"),
// model (`configured`, `last_outcome` and `last_ok_at`, null before the first call and the
// first ok one).
Json service_status(index::IndexCensus& census);

// Registers GET /status (tracked as "status").
void add_service_status_route(web::Routes& routes, index::IndexCensus& census);

}  // namespace sg::ops
