// The traveler registry's HTTP routes: GET /memory/status, POST /memory/link,
// POST /memory/forget. Link and forget need the operator token when one is set; each route is
// tracked under its own request label.
#pragma once
#include <functional>
#include <string>

#include "core/web.h"
#include "records/registry.h"

namespace sg {

// What else a hard forget deletes of the traveler (its conversations), in the same request,
// before the registry forgets it: a throw fails the request and leaves the traveler for a
// retry.
using ForgetHook = std::function<void(const std::string& traveler_id)>;

// Registers the three routes. `registry` names the file that link and forget work on
// (the status route computes its own file at each request, or counts in the PostgreSQL
// database when the registry keeps its tables there); it is copied.
void add_memory_routes(web::Routes& routes, const Registry& registry = Registry(), ForgetHook on_hard_forget = {});

}  // namespace sg
