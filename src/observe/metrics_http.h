// The HTTP side of the metrics facility: the exposition route and the bare exposition
// handler. Registered once at assembly; the handlers are safe on any server thread.
#pragma once
#include "core/web.h"

namespace sg::metrics {

// Registers GET /metrics (tracked as "metrics"; sets the uptime gauge before rendering).
void add_metrics_routes(web::Routes& routes);

// Answers any request with 200, the exposition content type and the exposition.
web::Response metrics_app(const web::Request& req);

}  // namespace sg::metrics
