// GET /openapi.json and GET /docs. Both answer texts rendered once by publish(), which the
// assembly calls after the last route is registered and before the server starts; the
// handlers then only read, from any server thread.
#pragma once
#include <memory>
#include <string>

#include "apidoc/openapi.h"
#include "core/web.h"

namespace sg::apidoc {

struct Published {
  std::string json, json_gz;  // the description, plain and gzipped
  std::string page, page_gz;  // the /docs page, plain and gzipped
};

// Registers both routes over `docs`, which stays empty until publish().
void add_apidoc_routes(web::Routes& routes, std::shared_ptr<const Published> docs);

// Describes `routes` and renders both answers into `docs`.
void publish(Published& docs, const web::Routes& routes, const ApiInfo& info);

}  // namespace sg::apidoc
