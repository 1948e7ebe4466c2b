#include "channels/api_routes.h"

#include <memory>

#include "channels/api_key.h"
#include "core/settings.h"
#include "util/json.h"

namespace sg::channels {

namespace {

constexpr const char* kKeyHeader = "x-api-key";
constexpr const char* kBadKey = "bad api key";
constexpr const char* kVersion = "v4";
constexpr const char* kMask = "***";

void require_key(const ApiKey& key, const web::Request& req) {
  if (!key.accepts(req.header(kKeyHeader))) throw web::HttpError(401, kBadKey);
}

// A whole number from a report value; 0 when absent or not a number.
long long whole(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  return 0;
}

Json member_or_null(const Json& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? Json() : *it;
}

}  // namespace

Json diagnostics(const ApiSources& src) {
  // 1. The index statistics' document count (never fails: unreadable counts as 0).
  const long long index_docs = src.census.docs();
  // 2. The model settings, read at each call.
  Json llm = Json::object();
  llm["provider"] = env_str("LLM_PROVIDER", "");
  llm["base_url"] = env_str("LLM_BASE_URL", "");
  llm["model"] = env_str("LLM_MODEL", "");
  llm["embeddings_model"] = env_str("EMBEDDINGS_MODEL", "");
  // 3. The heartbeat report.
  const Json pulse = src.heartbeat.check();
  // 4. The first non-zero scroll count: last re-index, index statistics, pulse.
  long long scrolls = src.index_control.scrolls_loaded();
  if (scrolls == 0) scrolls = index_docs;
  if (scrolls == 0) scrolls = whole(member_or_null(pulse, "scrolls_loaded"));
  // 5.
  Json uptime = member_or_null(pulse, "uptime_sec");

  Json out = Json::object();
  out["ok"] = true;
  out["llm"] = std::move(llm);
  out["scrolls_loaded"] = scrolls;
  out["uptime_sec"] = uptime.is_number() ? uptime : Json(0);
  // The operator settings, the token masked: whether one is set, never what it is.
  const CoreSettings& core = settings();
  Json security = Json::object();
  security["operator_token"] = core.OPERATOR_TOKEN && !core.OPERATOR_TOKEN->empty() ? kMask : "";
  security["ask_rate_per_min"] = core.ASK_RATE_PER_MIN;
  security["trusted_proxies"] = core.TRUSTED_PROXIES;
  out["security"] = std::move(security);
  return out;
}

void refuse_unreadable_body(const web::Request& req) {
  if (!req.body.empty() && !json::parse(req.body)) web::BodyReader(req).finish();
}

void add_api_routes(web::Routes& routes, const ApiSources& sources) {
  auto src = std::make_shared<const ApiSources>(sources);
  auto key = std::make_shared<const ApiKey>(sources.api_key);

  routes.add({"GET"}, "/api/healthz", [src](const web::Request&) {
    return web::json_response(Json{{"ok", true}, {"app", src->app_name}, {"version", kVersion}});
  });
  routes.add({"GET"}, "/api/diag", [src, key](const web::Request& req) {
    require_key(*key, req);
    return web::json_response(diagnostics(*src));
  });
  routes.add_async({"POST"}, "/api/ask", [src, key](const web::Request& req, web::Respond respond) {
    // A refusal thrown here is answered like one thrown by a blocking handler.
    refuse_unreadable_body(req);
    require_key(*key, req);
    src->ask(req, std::move(respond));
  });
}

}  // namespace sg::channels
