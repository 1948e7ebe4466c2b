// The request stack between the socket and the routes, free of any socket code so that it can
// be tested directly: gzip (outermost), trusted-host check, cross-origin handling, then the
// first registered route whose path and method match.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/web.h"

namespace sg::http {

struct StackOptions {
  std::vector<std::string> cors_origins;   // empty: no cross-origin handling
  std::vector<std::string> allowed_hosts;  // empty: every Host accepted
  size_t gzip_min_size = 1024;
};

// Routing alone: 404/405 for unknown paths and methods, HttpError as {"detail": ...}, any
// other exception as a plain 500. Never throws.
web::Response dispatch(const web::Routes& routes, const web::Request& req);

// gzip of a whole body (with the gzip header and trailer).
std::string gzip_compress(std::string_view data);

// Whether `host` (a Host header, port allowed) matches one of the patterns ("*",
// "*.example.com" or an exact name).
bool host_allowed(std::string_view host, const std::vector<std::string>& patterns);

class Stack {
 public:
  Stack(const web::Routes& routes, StackOptions opts);
  // The whole chain for one request; never throws.
  web::Response handle(const web::Request& req) const;

 private:
  web::Response cors(const web::Request& req) const;
  const web::Routes& routes_;
  StackOptions opts_;
};

}  // namespace sg::http
