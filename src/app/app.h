// Application assembly: the application state, the middleware settings, the /web mount, the
// route table in its fixed order, and the start-up and shut-down handlers.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/web.h"
#include "http/stack.h"
#include "util/json.h"

namespace sg::app {

// Filled by the start-up handler, then read by route handlers (only the re-index route
// writes index_stats and scrolls_loaded, under stats_mu).
struct AppState {
  // Serialises scroll loads started by the service; only ever taken without waiting
  // (try_lock), except by the start-up index thread, which holds it for its whole load.
  std::mutex index_lock;

  std::mutex stats_mu;
  Json index_stats;            // null until a re-index has run
  long long scrolls_loaded = 0;

  // Components built with `config` by the start-up handler, in this order (each issue adds
  // its own member here): guide, retriever, synthesis, resonance, lucidity, ledger,
  // learning, conversation_weaver.
};

// The one application state of the process.
AppState& state();

struct Application {
  std::string title;
  std::string root_path;
  http::StackOptions middleware;
  web::Routes routes;
};

// Builds the application from the core settings: middleware, the /web mount (printing its
// console line), and every route in the order of the route table.
Application assemble(const CoreSettings& s);

// Start-up and shut-down handlers (run by the server before the first request and after the
// last one).
void on_startup(const CoreSettings& s);
void on_shutdown();

// Assembles the application and serves it on HOST:PORT until SIGINT/SIGTERM; returns the exit
// status. `on_listening` (optional) gets the bound port.
int serve(const CoreSettings& s, std::function<void(unsigned short)> on_listening = nullptr);

// Routes this assembly answers itself: GET /, GET /health, GET /health.html.
void add_root_routes(web::Routes& routes);
void add_health_routes(web::Routes& routes);
void add_health_page_route(web::Routes& routes);

}  // namespace sg::app
