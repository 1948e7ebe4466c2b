// The service's API description (OpenAPI 3.1) built from the route table. Called once while
// the application is assembled; pure function of its inputs, safe from any thread.
#pragma once
#include <string>

#include "core/web.h"
#include "util/json.h"

namespace sg::apidoc {

struct ApiInfo {
  std::string title;      // APP_NAME
  std::string root_path;  // ROOT_PATH: the one server URL ("/" when empty)
};

// Whether a route belongs in the description: static mounts, /metrics and the description's
// own two routes stay out.
bool described(const web::Route& route);

// One operation per method of each described route, in registration order. A route the
// catalog does not know still gets an operation, but without a summary.
Json describe(const web::Routes& routes, const ApiInfo& info);

}  // namespace sg::apidoc
