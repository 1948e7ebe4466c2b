#include "http/stack.h"

#include <zlib.h>

#include <cstring>
#include <exception>
#include <stdexcept>

#include "core/event_log.h"
#include "util/text.h"

namespace sg::http {
namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr const char* kCorsMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
constexpr const char* kCorsMaxAge = "600";
constexpr int kGzipLevel = 9;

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

bool path_matches(const web::Route& route, std::string_view path) {
  if (!route.prefix) return path == route.path;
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
  try {
    return route.handler(req);
  } catch (const web::HttpError& e) {
    web::Response r = web::json_response(Json{{"detail", e.detail}}, e.status);
    return r;
  } catch (const std::exception& e) {
    diag("http", Level::Error, std::string("Exception in request handler for ") + req.method + " " +
                                   req.path + ": " + e.what());
  } catch (...) {
    diag("http", Level::Error, "Exception in request handler for " + req.method + " " + req.path);
  }
  return plain(500, "Internal Server Error");
}

}  // namespace

web::Response dispatch(const web::Routes& routes, const web::Request& req) {
  try {
    // Behind a reverse proxy that keeps the prefix, routes still see their own paths.
    const web::Request* effective = &req;
    web::Request stripped;
    const std::string& root = req.root_path;
    if (!root.empty() && req.path.size() > root.size() && req.path.compare(0, root.size(), root) == 0 &&
        req.path[root.size()] == '/') {
      stripped = req;
      stripped.path = req.path.substr(root.size());
      effective = &stripped;
    }
    std::string allow;
    for (const auto& route : routes.all()) {
      if (!path_matches(route, effective->path)) continue;
      if (method_listed(route, effective->method)) return run_handler(route, *effective);
      for (const auto& m : route.methods) {
        if (allow.find(m) != std::string::npos) continue;
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
    }
    if (!allow.empty()) {
      web::Response r = web::detail_response(405, "Method Not Allowed");
      r.headers.emplace_back("Allow", allow);
      return r;
    }
    return web::detail_response(404, "Not Found");
  } catch (...) {
    return plain(500, "Internal Server Error");
  }
}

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

Stack::Stack(const web::Routes& routes, StackOptions opts) : routes_(routes), opts_(std::move(opts)) {}

web::Response Stack::cors(const web::Request& req) const {
  if (opts_.cors_origins.empty()) return dispatch(routes_, req);
  auto origin = req.header("origin");
  if (!origin) return dispatch(routes_, req);
  bool allowed = false;
  for (const auto& o : opts_.cors_origins) {
    if (o == "*" || o == *origin) allowed = true;
  }
  bool preflight = req.method == "OPTIONS" && req.header("access-control-request-method").has_value();
  if (preflight) {
    if (!allowed) return plain(400, "Disallowed CORS origin");
    web::Response r = plain(200, "OK");
    r.headers.emplace_back("Access-Control-Allow-Methods", kCorsMethods);
    r.headers.emplace_back("Access-Control-Max-Age", kCorsMaxAge);
    r.headers.emplace_back("Access-Control-Allow-Credentials", "true");
    r.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    if (auto requested = req.header("access-control-request-headers")) {
      r.headers.emplace_back("Access-Control-Allow-Headers", *requested);
    }
    add_vary(r, "Origin");
    return r;
  }
  web::Response r = dispatch(routes_, req);
  if (allowed) {
    r.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    r.headers.emplace_back("Access-Control-Allow-Credentials", "true");
    add_vary(r, "Origin");
  }
  return r;
}

web::Response Stack::handle(const web::Request& req) const {
  try {
    web::Response r;
    if (!opts_.allowed_hosts.empty() && !host_allowed(req.header("host").value_or(""), opts_.allowed_hosts)) {
      r = plain(400, "Invalid host header");
    } else {
      r = cors(req);
    }
    if (req.method == "HEAD" || r.body.size() < opts_.gzip_min_size || has_header(r, "content-encoding")) {
      return r;
    }
    auto accept = req.header("accept-encoding");
    if (!accept || accept->find("gzip") == std::string::npos) return r;
    r.body = gzip_compress(r.body);
    r.headers.emplace_back("Content-Encoding", "gzip");
    add_vary(r, "Accept-Encoding");
    return r;
  } catch (...) {
    return plain(500, "Internal Server Error");
  }
}

}  // namespace sg::http
