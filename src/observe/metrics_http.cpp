/*
 * Serves the registry over HTTP: GET /metrics tracks itself, refreshes the uptime gauge, then
 * answers with the text exposition.
 */
#include "observe/metrics_http.h"

#include "observe/metrics.h"

namespace sg::metrics {

web::Response metrics_app(const web::Request&) {
  web::Response r;
  r.content_type = kExpositionContentType;
  r.body = exposition();
  return r;
}

void add_metrics_routes(web::Routes& routes) {
  routes.add({"GET"}, "/metrics", [](const web::Request& req) {
    TrackRequest track("metrics");
    update_uptime();
    return metrics_app(req);
  });
}

}  // namespace sg::metrics
