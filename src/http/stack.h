// The request stack between the socket and the routes, free of any socket code so that it can
// be tested directly: gzip (outermost), trusted-host check, cross-origin handling, then the
// first registered route whose path and method match. Blocking routes run where the caller
// says (the server's handler pool); asynchronous routes run on the calling thread (the request
// loop) and answer when they are ready.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/web.h"

namespace sg::http {

struct StackOptions {
  std::vector<std::string> cors_origins;   // empty: no cross-origin handling
  std::vector<std::string> allowed_hosts;  // empty: every Host accepted
  size_t gzip_min_size = 1024;
  // Response headers a cross-origin page may read, sent as Access-Control-Expose-Headers.
  std::vector<std::string> cors_expose_headers;
};

// Routing alone for blocking routes: 404/405 for unknown paths and methods, HttpError as
// {"detail": ...}, any other exception as a plain 500. An asynchronous route answers 500 here.
// Never throws.
web::Response dispatch(const web::Routes& routes, const web::Request& req);

// gzip of a whole body (with the gzip header and trailer).
std::string gzip_compress(std::string_view data);

// Whether `host` (a Host header, port allowed) matches one of the patterns ("*",
// "*.example.com" or an exact name).
bool host_allowed(std::string_view host, const std::vector<std::string>& patterns);

// Runs one job of a blocking route somewhere (a pool, or inline).
using Offload = std::function<void(std::function<void()>)>;

// Immutable after construction; safe to use from several threads at once. The route table is
// shared with every request in flight, so it outlives the server when handlers overrun a stop.
class Stack {
 public:
  Stack(std::shared_ptr<const web::Routes> routes, StackOptions opts);
  Stack(const web::Routes& routes, StackOptions opts);  // copies the table

  // The whole chain for one request. Call on the request loop; never throws. Refusals and
  // asynchronous routes start on the calling thread, blocking routes are handed to `blocking`.
  // `done` gets the finished response exactly once, on whichever thread produced it; a route
  // that drops its Respond without calling it answers 500.
  void serve(std::shared_ptr<const web::Request> req, web::Respond done, const Offload& blocking) const;

  // The same chain run to completion on the calling thread (blocking routes, tests).
  web::Response handle(const web::Request& req) const;

 private:
  std::shared_ptr<const web::Routes> routes_;
  StackOptions opts_;
};

}  // namespace sg::http
