/*
 * Defines the handlers for the operators' read-only routes and registers them on a route table.
 * Each handler opens a metrics::TrackRequest under its own label, reads its source and returns the
 * result as JSON. The /heartbeat and /rites handlers also write an event-log line. The route
 * lambdas copy StatusSources, whose references and getters are used at each request, while /status
 * captures the census by reference. service_status builds the /status body from the census, the
 * index's last load statistics, the watch flag and the model status.
 */
#include "ops/status_routes.h"

#include "core/event_log.h"
#include "index/scroll_watch.h"
#include "llm/model_status.h"
#include "observe/metrics.h"

namespace sg::ops {

namespace {

// The limit used when the query has no "limit".
constexpr long long kDefaultLearningLimit = 50;
constexpr const char* kDefaultModule = "all";

// A pulse value for the event line: the number, or 0 when the key is missing.
Json number_or_zero(const Json& pulse, const char* key) {
  // A value that is present but not a number also gives 0, e.g. "uptime_sec": "x" logs uptime 0.
  auto it = pulse.find(key);
  return it != pulse.end() && it->is_number() ? *it : Json(0);
}

web::Response heartbeat(Heartbeat& hb) {
  metrics::TrackRequest track("heartbeat");
  Json pulse = hb.check();
  jlog("heartbeat", Json{{"scrolls", number_or_zero(pulse, "scrolls_loaded")},
                         {"uptime", number_or_zero(pulse, "uptime_sec")}});
  return web::json_response(pulse);
}

web::Response rites(Rites& r, const web::Request& req) {
  // When m is absent the module is "all". The name is passed to Rites::run as given, so an unknown
  // name runs no rites.
  const std::string module = web::QueryReader(req).str("m").value_or(kDefaultModule);
  metrics::TrackRequest track("rites");
  jlog("rites.run", Json{{"module", module}});
  return web::json_response(r.run(module));
}

web::Response learning_summary(Learning& learning, const web::Request& req) {
  // Validation comes first, so a refused request is not counted under the route.
  web::QueryReader q(req);
  const long long limit = q.integer("limit", kDefaultLearningLimit);
  q.finish();
  metrics::TrackRequest track("learning_summary");
  return web::json_response(learning.self_refine(limit));
}

// The model client as the operator needs it: whether it is set up, and how its last call went.
Json model_map(const llm::ModelStatus& m) {
  Json out = Json::object();
  out["configured"] = m.configured;
  // Empty outcome and unset last_ok_at both become null, so both keys are always present.
  out["last_outcome"] = m.last_outcome.empty() ? Json(nullptr) : Json(m.last_outcome);
  out["last_ok_at"] = m.last_ok_at ? Json(*m.last_ok_at) : Json(nullptr);
  return out;
}

Json arcs_map(const index::ArcCounts& arcs) {
  Json out = Json::object();
  // One key per series, holding its document count.
  for (const auto& [series, n] : arcs) out[series] = n;
  return out;
}

}  // namespace

void add_status_routes(web::Routes& routes, const StatusSources& src) {
  // Each lambda holds its own copy of src. The copied references still point at the same heartbeat
  // and rites, which must outlive the routes.
  routes.add({"GET"}, "/heartbeat", [src](const web::Request&) { return heartbeat(src.heartbeat); });
  routes.add({"GET"}, "/rites", [src](const web::Request& req) { return rites(src.rites, req); });
  routes.add({"GET"}, "/ledger/summary", [src](const web::Request&) {
    metrics::TrackRequest track("ledger_summary");
    // The ledger getter runs per request, so the route works once start-up has made the ledger.
    return web::json_response(src.ledger().summary());
  });
  routes.add({"GET"}, "/learning/summary",
             [src](const web::Request& req) { return learning_summary(src.learning(), req); });
}

void add_safeguards_status_route(web::Routes& routes, std::function<Json()> report) {
  // The report function is moved into the lambda and called again at each request.
  routes.add({"GET"}, "/safeguards/status", [report = std::move(report)](const web::Request&) {
    metrics::TrackRequest track("safeguards_status");
    return web::json_response(report());
  });
}

Json service_status(index::IndexCensus& census) {
  index::ScrollIndex& idx = census.index();
  const long long docs = census.docs();
  const bool indexing = idx.indexing();
  const index::LoadStats last = idx.last_stats();
  Json stats = last.fts ? last.to_json() : Json::object();  // no `fts` yet: nothing was loaded
  // Arcs are added even when stats is empty, so before any load index_stats is just {"arcs": …}.
  stats["arcs"] = arcs_map(census.arcs());

  Json out = Json::object();
  // Always true: no failure of the census, the index or the model changes it.
  out["ok"] = true;
  out["scrolls_loaded"] = docs;
  out["indexing"] = indexing;
  out["watching"] = index::scroll_watch_active();
  out["index_stats"] = std::move(stats);
  out["model"] = model_map(llm::model_status());
  return out;
}

void add_service_status_route(web::Routes& routes, index::IndexCensus& census) {
  // The census is captured by reference and must outlive the route table.
  routes.add({"GET"}, "/status", [&census](const web::Request&) {
    metrics::TrackRequest track("status");
    return web::json_response(service_status(census));
  });
}

}  // namespace sg::ops
