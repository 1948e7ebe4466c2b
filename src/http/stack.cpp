/*
 * Runs each request through the chain. Stack::serve checks the Host header against the allowed
 * patterns, answers or marks cross-origin requests, strips the root path and finds the first
 * matching route. It then either calls the route's asynchronous handler on the calling thread or
 * hands a job to the caller's Offload. Every answer passes through Finish::apply, which adds
 * cross-origin headers and gzips large bodies, before it reaches `done`. Slot wraps asynchronous
 * responders so that at most one response is delivered, and a 500 is delivered if the route drops
 * its responder unanswered. dispatch (routing only) and handle (the whole chain, waited on through
 * a future) are the synchronous entry points.
 */
#include "http/stack.h"

#include <zlib.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>

#include "core/event_log.h"
#include "util/text.h"

namespace sg::http {
namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr const char* kCorsMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
constexpr const char* kCorsMaxAge = "600";
constexpr int kGzipLevel = 9;

// Folds only ASCII A-Z, so "Content-Encoding" equals "content-encoding", while every other byte
// must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool has_header(const web::Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (iequals(k, name)) return true;
  }
  return false;
}

// Extends an existing Vary header instead of adding a second one: "Origin" then "Accept-Encoding"
// gives "Vary: Origin, Accept-Encoding".
void add_vary(web::Response& r, std::string_view value) {
  for (auto& [k, v] : r.headers) {
    if (iequals(k, "vary")) {
      v += ", ";
      v += value;
      return;
    }
  }
  r.headers.emplace_back("Vary", std::string(value));
}

web::Response plain(int status, std::string body) {
  web::Response r;
  r.status = status;
  r.content_type = kPlainText;
  r.body = std::move(body);
  return r;
}

// A "{param}" segment of a route path stands for exactly one non-empty segment, so a decoded
// "%2F" in it makes the path longer and matches nothing.
bool template_matches(std::string_view route, std::string_view path) {
  while (!route.empty() && !path.empty()) {
    // Each segment keeps its leading slash, hence the search from index 1. For route "/users/{id}"
    // and path "/users/42", "/users" matches literally, then "/{id}" takes "/42"; for path
    // "/users/" the segment "/" is too short and the match fails.
    const size_t rs = route.find('/', 1), ps = path.find('/', 1);
    const std::string_view rseg = route.substr(0, rs), pseg = path.substr(0, ps);
    // A parameter needs at least one character between the braces, so "/{}" is compared literally.
    const bool param = rseg.size() > 3 && rseg[1] == '{' && rseg.back() == '}';
    if (param ? pseg.size() < 2 || pseg[0] != '/' : rseg != pseg) return false;
    route.remove_prefix(rseg.size());
    path.remove_prefix(pseg.size());
  }
  return route.empty() && path.empty();
}

// A prefix route "/static" matches "/static" and "/static/a.css" but not "/staticx"; a prefix
// ending in '/' matches any continuation.
bool path_matches(const web::Route& route, std::string_view path) {
  if (!route.prefix) {
    return route.path.find('{') == std::string::npos ? path == route.path
                                                      : template_matches(route.path, path);
  }
  if (path.size() < route.path.size() || path.compare(0, route.path.size(), route.path) != 0) return false;
  return path.size() == route.path.size() || path[route.path.size()] == '/' || route.path.ends_with('/');
}

bool method_listed(const web::Route& route, std::string_view method) {
  for (const auto& m : route.methods) {
    if (m == method) return true;
  }
  return false;
}

web::Response run_handler(const web::Route& route, const web::Request& req) {
  if (!route.handler) return plain(500, "Internal Server Error");  // asynchronous route, no loop
  try {
    return route.handler(req);
  } catch (const web::HttpError& e) {
    return web::json_response(Json{{"detail", e.detail}}, e.status);
  } catch (const std::exception& e) {
    diag("http", Level::Error, std::string("Exception in request handler for ") + req.method + " " +
                                   req.path + ": " + e.what());
  } catch (...) {
    diag("http", Level::Error, "Exception in request handler for " + req.method + " " + req.path);
  }
  return plain(500, "Internal Server Error");
}

// The first route whose path and method match, or the methods the path allows.
struct Match {
  const web::Route* route = nullptr;
  std::string allow;
};

// Stops at the first route matching both path and method. Routes matching the path alone add their
// methods to `allow`, skipping any already present: GET and POST routes on /items asked for DELETE
// give "GET, POST".
Match find_route(const web::Routes& routes, const web::Request& req) {
  Match m;
  for (const auto& route : routes.all()) {
    if (!path_matches(route, req.path)) continue;
    if (method_listed(route, req.method)) {
      m.route = &route;
      return m;
    }
    for (const auto& method : route.methods) {
      if (m.allow.find(method) != std::string::npos) continue;
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += method;
    }
  }
  return m;
}

web::Response unmatched(const Match& m) {
  // An empty allow list means no route had this path at all.
  if (m.allow.empty()) return web::detail_response(404, "Not Found");
  web::Response r = web::detail_response(405, "Method Not Allowed");
  r.headers.emplace_back("Allow", m.allow);
  return r;
}

// Behind a reverse proxy that keeps the prefix, routes still see their own paths.
std::shared_ptr<const web::Request> without_root(std::shared_ptr<const web::Request> req) {
  const std::string& root = req->root_path;
  if (root.empty() || req->path.size() <= root.size() || req->path.compare(0, root.size(), root) != 0 ||
      req->path[root.size()] != '/') {
    return req;
  }
  auto stripped = std::make_shared<web::Request>(*req);
  stripped->path = req->path.substr(root.size());
  return stripped;
}

// What the outer layers add to whatever the route answers: cross-origin headers and gzip.
struct Finish {
  bool head = false;
  bool accepts_gzip = false;
  size_t gzip_min = 1024;
  std::optional<std::string> cors_origin;
  std::string cors_expose;  // empty: no Access-Control-Expose-Headers

  web::Response apply(web::Response r) const {
    try {
      if (cors_origin) {
        r.headers.emplace_back("Access-Control-Allow-Origin", *cors_origin);
        r.headers.emplace_back("Access-Control-Allow-Credentials", "true");
        if (!cors_expose.empty()) r.headers.emplace_back("Access-Control-Expose-Headers", cors_expose);
        add_vary(r, "Origin");
      }
      // No gzip for HEAD, streamed bodies, clients without gzip, bodies the route already encoded,
      // or bodies under gzip_min: with the default 1024, a 1023-byte body goes out plain.
      if (head || r.stream || !accepts_gzip || r.body.size() < gzip_min || has_header(r, "content-encoding")) return r;
      r.body = gzip_compress(r.body);
      r.headers.emplace_back("Content-Encoding", "gzip");
      add_vary(r, "Accept-Encoding");
      return r;
    } catch (...) {
      return plain(500, "Internal Server Error");
    }
  }
};

// Lets an asynchronous route answer once; a route that loses its Respond answers 500.
class Slot {
 public:
  explicit Slot(web::Respond done) : done_(std::move(done)) {}
  // Runs when the last copy of the Respond made by once is destroyed; an unanswered route then
  // gets its 500 here.
  ~Slot() {
    if (!answered_.exchange(true)) deliver(plain(500, "Internal Server Error"));
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  // The atomic exchange lets exactly one caller win across threads; later answers are dropped.
  void answer(web::Response r) {
    if (!answered_.exchange(true)) deliver(std::move(r));
  }

 private:
  // Swallows exceptions because it also runs from the destructor.
  void deliver(web::Response r) noexcept {
    try {
      done_(std::move(r));
    } catch (...) {
      diag("http", Level::Error, "Failed to deliver a response");
    }
  }
  web::Respond done_;
  std::atomic<bool> answered_{false};
};

// Every copy of the returned Respond shares one Slot, so answering through any copy counts for
// all.
web::Respond once(web::Respond done) {
  auto slot = std::make_shared<Slot>(std::move(done));
  return [slot](web::Response r) { slot->answer(std::move(r)); };
}

// Echoes the request's own origin, never "*", since credentials are allowed, and grants whatever
// headers the browser asked for.
web::Response preflight(const web::Request& req, const std::string& origin, bool allowed) {
  if (!allowed) return plain(400, "Disallowed CORS origin");
  web::Response r = plain(200, "OK");
  r.headers.emplace_back("Access-Control-Allow-Methods", kCorsMethods);
  r.headers.emplace_back("Access-Control-Max-Age", kCorsMaxAge);
  r.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  r.headers.emplace_back("Access-Control-Allow-Origin", origin);
  if (auto requested = req.header("access-control-request-headers")) {
    r.headers.emplace_back("Access-Control-Allow-Headers", *requested);
  }
  add_vary(r, "Origin");
  return r;
}

}  // namespace

web::Response dispatch(const web::Routes& routes, const web::Request& req) {
  try {
    // The empty deleter leaves req owned by the caller; `effective` is used only within this call.
    auto effective = without_root(std::shared_ptr<const web::Request>(&req, [](const web::Request*) {}));
    Match m = find_route(routes, *effective);
    return m.route ? run_handler(*m.route, *effective) : unmatched(m);
  } catch (...) {
    return plain(500, "Internal Server Error");
  }
}

// Single-shot compression: the buffer is sized from deflateBound plus 32 bytes so that one
// Z_FINISH call should finish the stream; any other outcome throws runtime_error after freeing
// zlib's state.
std::string gzip_compress(std::string_view data) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  // windowBits 15 + 16 asks zlib for the gzip wrapper.
  if (deflateInit2(&zs, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(produced);
  return out;
}

// Ports are dropped before comparing: "example.com:8080" becomes "example.com" and "[::1]:80"
// becomes "[::1]". "*.example.com" compares the suffix ".example.com", so "a.example.com" matches
// but "example.com" does not.
bool host_allowed(std::string_view host, const std::vector<std::string>& patterns) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    size_t close = name.find(']');
    name = close == std::string_view::npos ? name : name.substr(0, close + 1);
  } else {
    name = name.substr(0, name.find(':'));
  }
  for (const auto& p : patterns) {
    if (p == "*" || name == p) return true;
    if (p.size() > 1 && p.front() == '*' && name.ends_with(std::string_view(p).substr(1))) return true;
  }
  return false;
}

Stack::Stack(std::shared_ptr<const web::Routes> routes, StackOptions opts)
    : routes_(std::move(routes)), opts_(std::move(opts)) {}

Stack::Stack(const web::Routes& routes, StackOptions opts)
    : Stack(std::make_shared<const web::Routes>(routes), std::move(opts)) {}

void Stack::serve(std::shared_ptr<const web::Request> req, web::Respond done, const Offload& blocking) const {
  try {
    Finish fin;
    fin.head = req->method == "HEAD";
    auto accept = req->header("accept-encoding");
    fin.accepts_gzip = accept && accept->find("gzip") != std::string::npos;
    fin.gzip_min = opts_.gzip_min_size;

    // The Host check comes first, so a refusal carries no cross-origin headers; an absent Host is
    // checked as an empty name.
    if (!opts_.allowed_hosts.empty() && !host_allowed(req->header("host").value_or(""), opts_.allowed_hosts)) {
      return done(fin.apply(plain(400, "Invalid host header")));
    }
    if (!opts_.cors_origins.empty()) {
      if (auto origin = req->header("origin")) {
        bool allowed = false;
        for (const auto& o : opts_.cors_origins) {
          // "*" admits any origin, yet the response still names the request's own origin.
          if (o == "*" || o == *origin) allowed = true;
        }
        // Only an OPTIONS request carrying Access-Control-Request-Method is a preflight; a plain
        // OPTIONS goes on to the routes.
        if (req->method == "OPTIONS" && req->header("access-control-request-method")) {
          return done(fin.apply(preflight(*req, *origin, allowed)));
        }
        if (allowed) {
          fin.cors_origin = *origin;
          for (const auto& h : opts_.cors_expose_headers) fin.cors_expose += (fin.cors_expose.empty() ? "" : ", ") + h;
        }
      }
    }
    // Captures fin and done by copy, so the closure can move into a Slot or a pool job and outlive
    // this call.
    auto reply = [fin, done](web::Response r) { done(fin.apply(std::move(r))); };

    auto effective = without_root(std::move(req));
    Match m = find_route(*routes_, *effective);
    if (!m.route) return reply(unmatched(m));
    if (m.route->async_handler) {
      web::Respond respond = once(std::move(reply));
      try {
        m.route->async_handler(*effective, respond);
      } catch (...) {
        // A handler that throws synchronously still answers once; if it had already answered, the
        // Slot drops this error.
        respond(web::error_response(std::current_exception()));
      }
      return;
    }
    // The job holds the table, so a handler that overruns the stop still finds its route.
    blocking([routes = routes_, route = m.route, effective, reply] {
      reply(run_handler(*route, *effective));
    });
  } catch (...) {
    try {
      done(plain(500, "Internal Server Error"));
    } catch (...) {
    }
  }
}

// The inline Offload runs a blocking route on this thread. An asynchronous route answering later
// from another thread makes get() wait until then, and a dropped responder yields the Slot's 500.
web::Response Stack::handle(const web::Request& req) const {
  std::promise<web::Response> answer;
  auto result = answer.get_future();
  serve(std::make_shared<const web::Request>(req), [&answer](web::Response r) { answer.set_value(std::move(r)); },
        [](std::function<void()> job) { job(); });
  return result.get();
}

}  // namespace sg::http
