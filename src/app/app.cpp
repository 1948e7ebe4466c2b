#include "app/app.h"

#include <filesystem>

#include "apidoc/apidoc_routes.h"
#include "app/config_checks.h"
#include "channels/api_routes.h"
#include "channels/cited_scrolls.h"
#include "channels/telegram.h"
#include "channels/telegram_settings.h"
#include "core/event_log.h"
#include "http/server.h"
#include "index/reindex_routes.h"
#include "index/scroll_routes.h"
#include "index/scroll_edit_routes.h"
#include "index/scroll_watch.h"
#include "llm/client.h"
#include "llm/model_status.h"
#include "llm/prompt_manager.h"
#include "records/memory_routes.h"
#include "records/registry.h"
#include "http/static_files.h"
#include "observe/metrics.h"
#include "observe/metrics_http.h"
#include "ops/insights_routes.h"
#include "ops/readiness.h"
#include "ops/readiness_checks.h"
#include "ops/status_routes.h"
#include "pipeline/ask_stream.h"
#include "pipeline/feedback_route.h"
#include "pipeline/keeper_try.h"
#include "safeguards/safeguards.h"
#include "security/ask_limiter.h"
#include "security/operator_guard.h"
#include "util/pg.h"

namespace sg::app {
namespace {

constexpr const char* kWebMount = "/web";
constexpr const char* kMountedLine = "🌐 Mounted /web -> ";
constexpr const char* kSkippedLine = "⚠️  Skipping web mount; directory not found: ";
constexpr const char* kSafeguardsLine = "[SAFEGUARDS] Circuit breakers/filters ACTIVE";
constexpr const char* kIndexPage = "/web/index.html";
constexpr const char* kHealthPage = "/web/health.html";

web::Response redirect(const char* location) {
  web::Response r;
  r.status = 307;
  r.content_type.clear();
  r.headers.emplace_back("Location", location);
  return r;
}

void add_web_mount(web::Routes& routes, const std::string& web_dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(web_dir, ec)) {
    routes.add({"GET", "HEAD"}, kWebMount, http::static_files(web_dir, kWebMount), /*prefix=*/true);
    print_line(kMountedLine + web_dir);
  } else {
    print_line(kSkippedLine + web_dir);
  }
}

// POST /ask as POST /api/ask reaches it: the same handler, counted under "ask".
void ask_handler(const web::Request& req, web::Respond respond) {
  ask_route(req, std::move(respond), *state().ask);
}

void load_conversation_weaver() {
  try {
    (void)get_conversation_weaver();
  } catch (const std::exception& e) {
    const EnhancedConfig& cfg = config();
    const std::string where = cfg.DATABASE_URL.empty() ? cfg.CONVERSATION_DB_PATH
                                                       : "DATABASE_URL " + pg::mask_url(cfg.DATABASE_URL);
    throw StartError("conversation store cannot be created at " + where + ": " + e.what());
  }
}

ops::ModelReport model_report() {
  const llm::ModelStatus m = llm::model_status();
  return {m.configured, m.last_outcome, m.last_ok_at, m.last_at};
}

// The checks of GET /ready, in the order they are answered.
std::shared_ptr<ops::Readiness> make_readiness(const CoreSettings& s) {
  std::vector<ops::Check> checks = {
      ops::records_check(config()),
      ops::ledger_check([]() -> Ledger* { return state().ledger.get(); }),
      ops::index_check(index::scroll_index()),
      ops::scrolls_check(s.SCROLLS_DIR),
      ops::startup_load_check(index_control(s)),
      ops::model_check(model_report)};
  return std::make_shared<ops::Readiness>(std::move(checks));
}

}  // namespace

AppState& state() {
  static AppState s;
  return s;
}

void add_root_routes(web::Routes& routes) {
  routes.add({"GET"}, "/", [](const web::Request&) { return redirect(kIndexPage); });
}

void add_health_routes(web::Routes& routes) {
  routes.add({"GET"}, "/health", [](const web::Request&) {
    metrics::TrackRequest track("health");
    return web::json_response(Json{{"ok", true}, {"version", "v4"}});
  });
}

void add_health_page_route(web::Routes& routes) {
  routes.add({"GET"}, "/health.html", [](const web::Request&) { return redirect(kHealthPage); });
}

void create_self_checks() {
  AppState& st = state();
  if (st.heartbeat) return;  // the process has one of each
  st.census = std::make_unique<index::IndexCensus>(index::scroll_index());
  st.heartbeat = std::make_unique<ops::Heartbeat>(config(), *st.census);
  st.rites = std::make_unique<ops::Rites>(config());
}

Application assemble(const CoreSettings& s) {
  // The metrics registry (and START_TS) exist before anything is served.
  (void)metrics::start_ts();
  // The breakers, the privacy filter and the confidence validator, before any request.
  safeguards::load();
  load_conversation_weaver();
  // The operator token and the ask limit; a TRUSTED_PROXIES item that is no address stops here.
  security::announce(s);
  (void)security::operator_guard();
  (void)security::ask_gate();

  Application app;
  app.title = s.APP_NAME;
  app.root_path = s.ROOT_PATH;
  app.middleware.cors_origins = s.CORS_ORIGINS;
  app.middleware.allowed_hosts = s.ALLOWED_HOSTS;
  app.middleware.gzip_min_size = 1024;
  app.middleware.cors_expose_headers = {kAnswerIdHeader, kFeedbackTokenHeader};  // the page rates answers

  web::Routes& r = app.routes;
  // The description's own routes come first, as in the framework; they are filled in once
  // the last route is registered.
  auto docs = std::make_shared<apidoc::Published>();
  apidoc::add_apidoc_routes(r, docs);      //    GET /openapi.json, GET /docs
  add_web_mount(r, s.WEB_DIR);             // 1  GET, HEAD /web/...
  create_self_checks();                    //    heartbeat and rites
  add_root_routes(r);                      // 2  GET /
  add_health_routes(r);                    // 3  GET /health
  ops::add_ready_route(r, make_readiness(s));  //  GET, HEAD /ready
  metrics::add_metrics_routes(r);          // 4  GET /metrics
  index::add_reindex_routes(r, index_control(s));  // 5-7 POST /reindex, /reindex/status, /index/stats
  index::add_scroll_routes(r, index::scroll_index());  // GET /scrolls, GET, HEAD /scrolls/{name}
  index::add_scroll_edit_routes(r, std::make_shared<index::ScrollWriter>(index_control(s)),
                                s.KEEPER_WRITES);  // PUT, DELETE /scrolls/{name}
  r.add_async({"POST"}, "/ask", ask_handler);  // 8
  r.add_async({"POST"}, "/ask/stream", [](const web::Request& req, web::Respond respond) {
    ask_stream_route(req, std::move(respond), *state().ask);
  });
  add_feedback_route(r, [] { return state().insights.get(); });  // POST /feedback
  add_keeper_try_route(r, []() -> const AskParts* { return state().ask.get(); });  // POST /keeper/try
  add_health_page_route(r);                // 9  GET /health.html
  AppState& st = state();
  ops::add_status_routes(r, {*st.heartbeat, *st.rites, []() -> Ledger& { return *state().ledger; },
                             []() -> Learning& { return *state().learning; }});  // 10-13
  ops::add_safeguards_status_route(r, safeguards::status_report);  // 14
  ops::add_service_status_route(r, *st.census);  // GET /status
  ops::add_insight_routes(r, {[] { return state().insights.get(); }, index::scroll_index()});  // GET /insights/...
  add_memory_routes(r, {Registry(config()), []() -> const Memory& { return *state().memory; },
                        {[](const std::string& tid) {
                           const auto gone = get_conversation_weaver().forget_traveler(tid);
                           return ForgottenRecords{gone.turns, gone.words};
                         },
                         [](const std::string& from, const std::string& to) {
                           get_conversation_weaver().move_traveler(from, to);
                         }},
                        [](const std::string& tid) -> int64_t {
                          return state().insights ? state().insights->forget_traveler(tid) : 0;
                        }});             // 15-17 /memory/status, /memory/link, /memory/forget
  channels::add_api_routes(r, {s.API_KEY, s.APP_NAME, *st.heartbeat, *st.census, index_control(s),
                               ask_handler});  // 18-20 /api/healthz, /api/diag, /api/ask
  add_telegram_routes(r);                  // 21   POST /tg/webhook, always last
  apidoc::publish(*docs, r, {s.APP_NAME, s.ROOT_PATH});
  return app;
}

void add_telegram_routes(web::Routes& routes) {
  channels::TelegramSettings ts = channels::read_telegram_settings();
  ts.operator_token = settings().OPERATOR_TOKEN.value_or("");
  // The exemption secret never leaves the machine.
  if (channels::loopback_url(ts.base_url)) ts.internal_secret = security::internal_ask_secret();
  auto bot = std::make_shared<channels::TelegramBot>(
      std::move(ts), channels::wall_clock_now,
      [](const Json& provenance) { return channels::cited_scrolls(index::scroll_index(), provenance); },
      [](const channels::FeedbackPress& p) {
        Insights* insights = state().insights.get();
        if (!insights) throw std::runtime_error("the records are not open yet");
        return insights->record_feedback(p.answer_id, p.token_prefix, p.up ? Rating::Up : Rating::Down) ==
               FeedbackOutcome::Recorded;
      });
  if (auto warning = channels::unprotected_webhook_warning(bot->settings()); !warning.empty())
    diag("telegram", Level::Warning, warning);
  channels::add_telegram_routes(routes, std::move(bot));
}

index::IndexControl& index_control(const CoreSettings& s) {
  std::lock_guard lk(state().mu);
  if (!state().index) state().index = std::make_unique<index::IndexControl>(index::scroll_index(), s.SCROLLS_DIR);
  return *state().index;
}

void on_startup(const CoreSettings& s) {
  // 1. Identity tables (memory.ensure_tables.ok / .err); a failure does not stop the start.
  // With DATABASE_URL an unreachable server has already stopped the start (StartError).
  ensure_identity_tables(Registry(config()));
  // 2. The pipeline components, in this order; an error here stops the start.
  AppState& st = state();
  const EnhancedConfig& cfg = config();
  st.guide = std::make_unique<Guide>(cfg);
  st.retriever = std::make_unique<index::Retriever>(cfg);
  st.synthesis = std::make_unique<Synthesis>(cfg);
  st.resonance = std::make_unique<Resonance>(cfg);
  st.lucidity = std::make_unique<Lucidity>(cfg);
  st.ledger = std::make_unique<Ledger>(cfg);
  st.learning = std::make_unique<Learning>(cfg);
  st.memory = std::make_unique<Memory>(cfg);
  st.insights = std::make_unique<Insights>(cfg);
  st.ask = std::make_unique<AskParts>(AskParts{s, cfg, *st.guide, *st.retriever, *st.synthesis,
                                               *st.resonance, *st.lucidity, *st.ledger, *st.learning,
                                               *st.memory, shared_llm(), PM()});
  st.ask->insights = st.insights.get();
  // 3. The conversation weaver made while the service loaded.
  st.conversation_weaver = &get_conversation_weaver();
  st.ask->enrichers.weaver = st.conversation_weaver;
  jlog("conversation_weaver.init.ok");
  // 4-5. index_lock lives with the index control; the start-up load runs in the background.
  // The watch starts first, so no change made while the start-up load runs is missed.
  if (s.WATCH_SCROLLS) index::start_scroll_watch(index_control(s));
  index::start_startup_index(index_control(s), s.DISABLE_STARTUP_INDEX);
  // 6.
  print_line(kSafeguardsLine);
}

void on_shutdown() {
  try {
    index::scroll_index().shut_down();  // a running load is not waited for
    jlog("retriever.close.ok");
  } catch (const std::exception& e) {
    jlog("retriever.close.err", Json{{"error", e.what()}});
  }
  index::stop_scroll_watch();  // after the index stopped, so a running pass ends at its next file
  metrics::flush_process_file();
}

int serve(const CoreSettings& s, std::function<void(unsigned short)> on_listening) {
  report_config(check_config(s, config()));
  Application app = assemble(s);
  http::ServerOptions opts;
  opts.host = s.HOST;
  opts.port = static_cast<unsigned short>(s.PORT);
  opts.root_path = app.root_path;
  opts.stack = app.middleware;
  opts.inline_paths = {"/health", "/openapi.json", "/docs"};  // answer from memory, never block
  opts.on_startup = [&s] { on_startup(s); };
  opts.on_shutdown = [] { on_shutdown(); };
  // The bound port, for whoever started the service with PORT=0.
  opts.on_listening = [host = s.HOST, then = std::move(on_listening)](unsigned short port) {
    jlog("server.listening", Json{{"host", host}, {"port", port}});
    if (then) then(port);
  };
  return http::serve(std::move(app.routes), opts);
}

}  // namespace sg::app
