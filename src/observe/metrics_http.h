// The HTTP side of the metrics facility: the exposition route and the bare exposition
// handler, plus the multi-process file writer's explicit flush.
#pragma once
#include "core/web.h"

namespace sg::metrics {

// Registers GET /metrics (tracked as "metrics"; sets the uptime gauge before rendering).
void add_metrics_routes(web::Routes& routes);

// Answers any request with 200, the exposition content type and the exposition.
web::Response metrics_app(const web::Request& req);

// With PROMETHEUS_MULTIPROC_DIR set, writes this process's values to its file now (a writer
// thread also does so shortly after every change). Does nothing in single-process mode.
void flush_process_file();

}  // namespace sg::metrics
