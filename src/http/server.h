// The HTTP/1.1 server: one request loop that owns every connection and runs asynchronous
// routes, a pool of handler threads for blocking routes, keep-alive, size limits, time-outs,
// strict message framing and Host rules, a cap on open connections and a graceful stop on
// SIGINT/SIGTERM. Nothing here knows what the routes do. One server per process at a time: it
// publishes its loop through net::set_request_loop().
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/web.h"
#include "http/stack.h"

namespace sg::http {

struct ServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 8080;
  std::string root_path;  // reported to handlers with each request
  StackOptions stack;

  size_t body_limit = 1 << 20;        // larger bodies answer 413
  // A larger head (request line and header fields together) answers 431, or 414 when the
  // request line alone does not fit.
  size_t header_limit = 16 * 1024;
  size_t handler_threads = 16;        // the pool that runs blocking handlers
  // Open connections beyond this are closed at once; 0: the descriptor limit less a reserve
  // for the process's own files and outgoing calls.
  size_t max_connections = 0;
  // Paths whose handlers never block: run on the loop itself, saving two thread hand-offs.
  std::vector<std::string> inline_paths;
  std::chrono::seconds first_request_timeout{10};  // connect to complete header block
  std::chrono::seconds keep_alive_timeout{5};      // idle between requests on one connection
  std::chrono::seconds body_timeout{30};           // header block to complete body
  std::chrono::seconds write_timeout{30};
  std::chrono::seconds stop_grace{5};              // in-flight requests may finish within this

  // Runs before the server accepts its first connection; an exception stops the start.
  std::function<void()> on_startup;
  // Runs once after the loop has stopped.
  std::function<void()> on_shutdown;
  // Called on the loop once listening, with the bound port (useful with port 0).
  std::function<void(unsigned short)> on_listening;
};

// Serves `routes` until SIGINT or SIGTERM, then stops gracefully and returns 0. Throws
// StartError when it cannot listen; exceptions of on_startup pass through. Handlers still
// running after the grace period keep the route table alive; the caller ends the process.
int serve(web::Routes routes, const ServerOptions& opts);

}  // namespace sg::http
