/*
 * Checks request routing and the middleware stack built around it, with one shared route table and
 * a case-insensitive header lookup. `dispatch` is driven directly to check route choice and the
 * status, body and Allow header of each error kind. `Stack` wraps the same routes, and its checks
 * cover gzip compression, trusted-host filtering and CORS as `StackOptions` switches them on.
 * Every `Stack` is built fresh from a copy of `sample_routes()`, so no state carries between
 * cases.
 */
#include "http/stack.h"


#include <gtest/gtest.h>

#include "support/gunzip.h"

#include <stdexcept>

namespace sg::http {
namespace {

// Headers are moved in as given, so their order is kept; the preflight case relies on this when it
// edits `headers[0]` as the origin.
web::Request get(std::string path, web::Pairs headers = {}) {
  web::Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.headers = std::move(headers);
  return r;
}

// Header names are compared after lowercasing both sides, and the value of the first match is
// returned. `nullopt` means the header is absent, which lets the checks assert that a header was
// not added.
std::optional<std::string> header_of(const web::Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    std::string a = k, b = name;
    for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (a == b) return v;
  }
  return std::nullopt;
}

using sgtest::gunzip;

// Order matters here. `GET /a` is registered before `GET, POST /a`, so the first-match rule can be
// seen. `/only-post` exists under POST and PUT, so a GET to it gets a 405 that lists both. `/big`
// (1024 bytes) and `/small` (1023 bytes) sit on either side of the compression threshold.
// `/static` is a prefix route. The stack checks reach `/big` by position as index 7.
web::Routes sample_routes() {
  web::Routes routes;
  routes.add({"GET"}, "/a", [](const web::Request&) { return web::json_response(Json{{"route", "first"}}); });
  routes.add({"GET", "POST"}, "/a", [](const web::Request&) { return web::json_response(Json{{"route", "second"}}); });
  routes.add({"POST"}, "/only-post", [](const web::Request&) { return web::json_response(Json::object()); });
  routes.add({"PUT"}, "/only-post", [](const web::Request&) { return web::json_response(Json::object()); });
  routes.add({"GET"}, "/refuse", [](const web::Request&) -> web::Response {
    throw web::HttpError(401, "Unauthorized: invalid API key");
  });
  routes.add({"GET"}, "/invalid", [](const web::Request&) -> web::Response {
    throw web::HttpError(422, Json::array({web::validation_entry(Json::array({"query", "n"}), "m", "t")}));
  });
  routes.add({"GET"}, "/boom", [](const web::Request&) -> web::Response { throw std::runtime_error("boom"); });
  routes.add({"GET"}, "/big", [](const web::Request&) {
    web::Response r;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::string(1024, 'b');
    return r;
  });
  routes.add({"GET"}, "/small", [](const web::Request&) {
    web::Response r;
    r.body = std::string(1023, 's');
    return r;
  });
  routes.add({"GET"}, "/static", [](const web::Request& req) { return web::json_response(Json{{"path", req.path}}); },
             /*prefix=*/true);
  return routes;
}

TEST(DispatchTest, FirstMatchingRouteWinsAndErrorsHaveTheirShapes) {
  web::Routes routes = sample_routes();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
    const char* allow;  // expected Allow header, or nullptr
  };
  // `DELETE /a` matches the path of both `/a` routes, so Allow joins their methods as "GET, POST".
  // `/a/` is not `/a`. `/staticfoo` shows that a prefix must end at a path segment. Only the 500
  // case answers in plain text rather than JSON.
  const Case cases[] = {
      {"GET", "/a", 200, R"({"route":"first"})", nullptr},
      {"POST", "/a", 200, R"({"route":"second"})", nullptr},
      {"DELETE", "/a", 405, R"({"detail":"Method Not Allowed"})", "GET, POST"},
      {"GET", "/only-post", 405, R"({"detail":"Method Not Allowed"})", "POST, PUT"},
      {"GET", "/nowhere", 404, R"({"detail":"Not Found"})", nullptr},
      {"GET", "/a/", 404, R"({"detail":"Not Found"})", nullptr},
      {"GET", "/refuse", 401, R"({"detail":"Unauthorized: invalid API key"})", nullptr},
      {"GET", "/invalid", 422, R"({"detail":[{"loc":["query","n"],"msg":"m","type":"t"}]})", nullptr},
      {"GET", "/boom", 500, "Internal Server Error", nullptr},
      {"GET", "/static", 200, R"({"path":"/static"})", nullptr},
      {"GET", "/static/x/y.css", 200, R"({"path":"/static/x/y.css"})", nullptr},
      {"GET", "/staticfoo", 404, R"({"detail":"Not Found"})", nullptr},
  };
  for (const auto& c : cases) {
    web::Request req = get(c.path);
    req.method = c.method;
    web::Response r = dispatch(routes, req);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(header_of(r, "allow"), c.allow ? std::optional<std::string>(c.allow) : std::nullopt) << c.path;
    // An unexpected exception becomes a plain-text 500, so its content type is checked apart from
    // the JSON errors.
    if (c.status == 500) {
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    }
  }
}

// With `root_path` "/proxy", a path of "/proxy/static/app.js" must route as "/static/app.js". A
// path that already lacks the prefix must route the same way, so stripping happens only when the
// prefix is present.
TEST(DispatchTest, RootPathPrefixIsStrippedBeforeRouting) {
  web::Routes routes = sample_routes();
  web::Request req = get("/proxy/static/app.js");
  req.root_path = "/proxy";
  web::Response r = dispatch(routes, req);
  EXPECT_EQ(r.body, R"({"path":"/static/app.js"})");
  req.path = "/static/app.js";  // a proxy that strips the prefix itself
  EXPECT_EQ(dispatch(routes, req).body, R"({"path":"/static/app.js"})");
}

// Compression needs both a body of at least 1024 bytes and "gzip" in Accept-Encoding. The
// 1023-byte body stays plain, and so does the short 404 JSON. A compressed body must unzip to the
// original and keep its content type, with `Vary: Accept-Encoding` added.
TEST(StackTest, GzipOnlyFromTheThresholdAndOnlyWhenAccepted) {
  web::Routes routes = sample_routes();
  Stack stack(routes, {});
  struct Case {
    const char* path;
    const char* accept;
    bool compressed;
  };
  const Case cases[] = {{"/big", "gzip, deflate, br", true}, {"/big", "br", false}, {"/big", nullptr, false},
                        {"/small", "gzip", false},           {"/nowhere", "gzip", false}};
  for (const auto& c : cases) {
    web::Pairs h;
    if (c.accept) h.emplace_back("accept-encoding", c.accept);
    web::Response r = stack.handle(get(c.path, h));
    EXPECT_EQ(header_of(r, "content-encoding").has_value(), c.compressed) << c.path << " " << (c.accept ? c.accept : "-");
    if (c.compressed) {
      EXPECT_EQ(gunzip(r.body), std::string(1024, 'b'));
      EXPECT_EQ(header_of(r, "vary"), "Accept-Encoding");
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    }
  }
  // The sample table has no HEAD route, so the `/big` handler (index 7) is registered again under
  // HEAD in a table of its own. A HEAD answer must not carry a Content-Encoding even when gzip is
  // accepted.
  web::Request head = get("/big", {{"accept-encoding", "gzip"}});
  head.method = "HEAD";
  web::Routes head_routes;
  head_routes.add({"HEAD"}, "/big", routes.all()[7].handler);
  EXPECT_FALSE(header_of(Stack(head_routes, {}).handle(head), "content-encoding").has_value());
}

// The port is ignored when the host is matched, and "*.lore.example" admits subdomains.
// "good.example.evil" shows that a suffix of a listed name does not pass. An empty host is
// refused. The refusal carries no CORS header even though the origin is configured, so the host
// check runs before CORS.
TEST(StackTest, TrustedHostsRefuseOthersWith400BeforeCors) {
  web::Routes routes = sample_routes();
  StackOptions opts;
  opts.allowed_hosts = {"good.example", "*.lore.example"};
  opts.cors_origins = {"https://app.example"};
  Stack stack(routes, opts);
  struct Case {
    const char* host;
    int status;
  };
  const Case cases[] = {{"good.example", 200},      {"good.example:8080", 200}, {"a.lore.example", 200},
                        {"evil.example", 400},      {"good.example.evil", 400}, {"", 400}};
  for (const auto& c : cases) {
    web::Response r = stack.handle(get("/a", {{"host", c.host}, {"origin", "https://app.example"}}));
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "Invalid host header");
      EXPECT_FALSE(header_of(r, "access-control-allow-origin").has_value());
    }
  }
  // With no allowed hosts configured, any Host header passes.
  EXPECT_EQ(Stack(routes, {}).handle(get("/a", {{"host", "anything"}})).status, 200);
}

// A listed origin is echoed back with credentials allowed, the configured expose list joined by ",
// ", and `Vary: Origin`.
TEST(StackTest, CorsOnlyForConfiguredOriginsWithPreflight) {
  web::Routes routes = sample_routes();
  StackOptions opts;
  opts.cors_origins = {"https://app.example"};
  opts.cors_expose_headers = {"X-One", "X-Two"};
  Stack stack(routes, opts);

  web::Response ok = stack.handle(get("/a", {{"origin", "https://app.example"}}));
  EXPECT_EQ(header_of(ok, "access-control-allow-origin"), "https://app.example");
  EXPECT_EQ(header_of(ok, "access-control-expose-headers"), "X-One, X-Two");
  EXPECT_EQ(header_of(ok, "access-control-allow-credentials"), "true");
  EXPECT_EQ(header_of(ok, "vary"), "Origin");

  // An unlisted origin still gets the normal 200 answer, only without any CORS header.
  web::Response other = stack.handle(get("/a", {{"origin", "https://evil.example"}}));
  EXPECT_EQ(other.status, 200);
  EXPECT_FALSE(header_of(other, "access-control-allow-origin").has_value());
  EXPECT_FALSE(header_of(other, "access-control-allow-credentials").has_value());
  EXPECT_FALSE(header_of(other, "access-control-expose-headers").has_value());

  // In a preflight, the allowed methods are a fixed sorted list that does not depend on the
  // route's own methods. The request-headers value is echoed as sent, and max-age is 600.
  web::Request pre = get("/a", {{"origin", "https://app.example"},
                                {"access-control-request-method", "POST"},
                                {"access-control-request-headers", "content-type, x-api-key"}});
  pre.method = "OPTIONS";
  web::Response p = stack.handle(pre);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(header_of(p, "access-control-allow-origin"), "https://app.example");
  EXPECT_EQ(header_of(p, "access-control-allow-methods"), "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  EXPECT_EQ(header_of(p, "access-control-allow-headers"), "content-type, x-api-key");
  EXPECT_EQ(header_of(p, "access-control-max-age"), "600");

  // A preflight from an unlisted origin is refused with 400 rather than passed to the routes.
  pre.headers[0].second = "https://evil.example";
  web::Response denied = stack.handle(pre);
  EXPECT_EQ(denied.status, 400);
  EXPECT_FALSE(header_of(denied, "access-control-allow-origin").has_value());

  // Without configured origins nothing is added and OPTIONS is just an unknown method.
  web::Response off = Stack(routes, {}).handle(pre);
  // The `/a` routes have no OPTIONS method, so without CORS the preflight falls through to routing
  // and gets a 405.
  EXPECT_EQ(off.status, 405);
  EXPECT_FALSE(header_of(Stack(routes, {}).handle(get("/a", {{"origin", "https://app.example"}})),
                         "access-control-allow-origin")
                   .has_value());
}

}  // namespace
}  // namespace sg::http
