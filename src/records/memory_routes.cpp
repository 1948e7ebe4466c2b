#include "records/memory_routes.h"

#include "observe/metrics.h"
#include "records/paths.h"
#include "security/operator_guard.h"
#include "util/sqlite.h"

namespace sg {

namespace {

int64_t count_rows(sql::Db& db, const char* sql) {
  auto st = db.prepare(sql);
  st.step();
  return st.int64(0);
}

web::Response memory_status(const Registry& registry, const web::Request&) {
  metrics::TrackRequest track("memory_status");
  Json out = Json::object();
  if (registry.shared()) {
    const Registry::Counts counts = registry.counts();
    out["travelers"] = counts.travelers;
    out["identities"] = counts.identities;
    out["profiles"] = counts.profiles;
    return web::json_response(out);
  }
  // Counts only: a file without the tables fails the request rather than gaining them.
  sql::Db db(status_db_path());
  out["travelers"] = count_rows(db, "SELECT COUNT(*) FROM travelers");
  out["identities"] = count_rows(db, "SELECT COUNT(*) FROM identities");
  out["profiles"] = count_rows(db, "SELECT COUNT(*) FROM profiles");
  return web::json_response(out);
}

web::Response memory_link(const Registry& registry, const web::Request& req) {
  if (auto refused = security::require_operator(req, "/memory/link")) return std::move(*refused);
  web::BodyReader body(req);
  auto current = body.str("current");
  auto link = body.str("link");
  body.finish();

  metrics::TrackRequest track("memory_link");
  registry.ensure_tables();
  const auto linked = registry.link(parse_user_token(*current), parse_user_token(*link));

  Json out = Json::object();
  out["ok"] = true;
  out["traveler_id"] = linked.traveler_id;
  out["merged"] = linked.merged;
  out["linked"] = *link;
  return web::json_response(out);
}

web::Response memory_forget(const Registry& registry, const ForgetHook& on_hard_forget, const web::Request& req) {
  if (auto refused = security::require_operator(req, "/memory/forget")) return std::move(*refused);
  web::BodyReader body(req);
  auto user = body.str("user");
  const bool hard = body.boolean("hard", false);
  body.finish();

  metrics::TrackRequest track("memory_forget");
  registry.ensure_tables();
  const ParsedToken token = parse_user_token(*user);
  // The conversations go first: should that fail, the traveler still exists and a retry
  // reaches the same turns.
  if (hard && on_hard_forget) on_hard_forget(registry.resolve_traveler(token).traveler_id);
  const std::string tid = registry.forget(token, hard);

  Json out = Json::object();
  out["ok"] = true;
  out["traveler_id"] = tid;
  out["hard"] = hard;
  return web::json_response(out);
}

}  // namespace

void add_memory_routes(web::Routes& routes, const Registry& registry, ForgetHook on_hard_forget) {
  routes.add({"GET"}, "/memory/status",
             [registry](const web::Request& req) { return memory_status(registry, req); });
  routes.add({"POST"}, "/memory/link",
             [registry](const web::Request& req) { return memory_link(registry, req); });
  routes.add({"POST"}, "/memory/forget",
             [registry, on_hard_forget = std::move(on_hard_forget)](const web::Request& req) {
               return memory_forget(registry, on_hard_forget, req);
             });
}

}  // namespace sg
