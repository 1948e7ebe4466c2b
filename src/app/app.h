// Application assembly: the application state, the middleware settings, the /web mount, the
// route table in its fixed order, and the start-up and shut-down handlers.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/web.h"
#include "enrich/conversation_weaver.h"
#include "http/stack.h"
#include "index/index_census.h"
#include "index/reindex_routes.h"
#include "ops/heartbeat.h"
#include "ops/rites.h"
#include "pipeline/ask.h"
#include "util/json.h"

namespace sg::app {

// Filled by the start-up handler, then read by route handlers.
struct AppState {
  std::mutex mu;  // guards the lazy creation of `index`
  // The scroll index control: index_lock and the last re-index statistics.
  std::unique_ptr<index::IndexControl> index;
  // Components built with `config` by the start-up handler, in this order.
  std::unique_ptr<Guide> guide;
  std::unique_ptr<index::Retriever> retriever;
  std::unique_ptr<Synthesis> synthesis;
  std::unique_ptr<Resonance> resonance;
  std::unique_ptr<Lucidity> lucidity;
  std::unique_ptr<Ledger> ledger;
  std::unique_ptr<Learning> learning;
  std::unique_ptr<Memory> memory;
  // Answer ids, ratings and the insight rows; record_feedback for in-process callers.
  std::unique_ptr<Insights> insights;
  // The process-wide weaver, created while the service loads; null until start-up.
  ConversationWeaver* conversation_weaver = nullptr;
  std::unique_ptr<AskParts> ask;
  // Created while the application is assembled, before start-up.
  std::unique_ptr<index::IndexCensus> census;
  std::unique_ptr<ops::Heartbeat> heartbeat;
  std::unique_ptr<ops::Rites> rites;
};

// The one application state of the process.
AppState& state();

// The index control, created on first use over the shared scroll index.
index::IndexControl& index_control(const CoreSettings& s);

struct Application {
  std::string title;
  std::string root_path;
  http::StackOptions middleware;
  web::Routes routes;
};

// Builds the application from the core settings: the process-wide conversation weaver (a
// store that cannot be created throws StartError), middleware, the /web mount (printing its
// console line), and every route in the order of the route table.
Application assemble(const CoreSettings& s);

// Creates the process's heartbeat, rites and index census (once; later calls keep them).
void create_self_checks();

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
// The Telegram bot with its settings (a bad rate setting throws StartError) and its webhook.
void add_telegram_routes(web::Routes& routes);

}  // namespace sg::app
