/*
 * Serves the API description as JSON and as a browser page from texts that publish() renders once.
 * publish() compacts the description, builds the page from it and gzips both. Each handler then
 * only picks the plain or gzipped copy for the request and never compresses again.
 */
#include "apidoc/apidoc_routes.h"

#include "apidoc/docs_page.h"
#include "http/stack.h"

namespace sg::apidoc {
namespace {

bool accepts_gzip(const web::Request& req) {
  auto accept = req.header("accept-encoding");
  // A plain substring search on the header value, with no parsing of quality values.
  return accept && accept->find("gzip") != std::string::npos;
}

// The stack leaves a body that already carries Content-Encoding alone, so the gzipped copy
// made at publish time saves compressing on every request.
web::Response cached(const web::Request& req, const std::string& plain, const std::string& gz,
                     const char* content_type) {
  web::Response r;
  r.content_type = content_type;
  // A HEAD request always gets the plain copy and no Content-Encoding header.
  if (accepts_gzip(req) && req.method != "HEAD") {
    r.body = gz;
    r.headers.emplace_back("Content-Encoding", "gzip");
  } else {
    r.body = plain;
  }
  // Vary goes on both branches so that caches keep the two encodings apart.
  r.headers.emplace_back("Vary", "Accept-Encoding");
  return r;
}

}  // namespace

void add_apidoc_routes(web::Routes& routes, std::shared_ptr<const Published> docs) {
  routes.add({"GET"}, "/openapi.json", [docs](const web::Request& req) {
    return cached(req, docs->json, docs->json_gz, "application/json");
  });
  routes.add({"GET"}, "/docs", [docs](const web::Request& req) {
    return cached(req, docs->page, docs->page_gz, "text/html; charset=utf-8");
  });
}

void publish(Published& docs, const web::Routes& routes, const ApiInfo& info) {
  Json description = describe(routes, info);
  docs.json = json::dump_compact(description);
  docs.json_gz = http::gzip_compress(docs.json);
  docs.page = docs_page(description);
  docs.page_gz = http::gzip_compress(docs.page);
}

}  // namespace sg::apidoc
