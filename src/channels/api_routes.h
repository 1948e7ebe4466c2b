// The client API: GET /api/healthz (open), GET /api/diag and POST /api/ask (both need the
// `x-api-key` header to equal API_KEY; refused with 401 "bad api key" otherwise). The key is
// never written to an event line, a console line or a response. None of these routes is
// counted in the request metrics; POST /api/ask is counted by the ask handler under "ask".
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "core/web.h"
#include "index/index_census.h"
#include "index/reindex_routes.h"
#include "ops/heartbeat.h"

namespace sg::channels {

// What the routes read; everything referenced must outlive the route table.
struct ApiSources {
  std::optional<std::string> api_key;  // API_KEY as configured
  std::string app_name;                // APP_NAME
  ops::Heartbeat& heartbeat;
  index::IndexCensus& census;
  index::IndexControl& index_control;  // the scroll count of the last re-index
  web::AsyncHandler ask;               // the POST /ask handler, answered through unchanged
};

// The diagnostics snapshot, keys in this order: ok, llm {provider, base_url, model,
// embeddings_model} (read from the environment at each call), scrolls_loaded, uptime_sec.
Json diagnostics(const ApiSources& src);

// Refuses (422, the JSON-decode shape) a POST /api/ask body that is not JSON at all, before the
// key is checked; every other problem of the body is the ask handler's, after the key.
void refuse_unreadable_body(const web::Request& req);

// Registers, in this order, GET /api/healthz, GET /api/diag and POST /api/ask.
void add_api_routes(web::Routes& routes, const ApiSources& sources);

}  // namespace sg::channels
