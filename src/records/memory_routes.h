// The traveler registry's HTTP routes: GET /memory/status, POST /memory/link,
// POST /memory/forget. None requires a key; each is tracked under its own request label.
#pragma once
#include "core/web.h"
#include "records/registry.h"

namespace sg {

// Registers the three routes. `registry` names the file that link and forget work on
// (the status route computes its own file at each request); it is copied.
void add_memory_routes(web::Routes& routes, const Registry& registry = Registry());

}  // namespace sg
