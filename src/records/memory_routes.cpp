/*
 * Serves the registry's three memory routes: status counts rows in the registry's tables, while
 * link and forget first check the operator, then read and validate the JSON body, then move or
 * delete the traveler's records in the conversation store, the insight store and the traveler
 * memory, and only then change the registry. Body problems are gathered before anything is thrown,
 * so one 422 reports them all. Every handler captures the same shared copy of the route parts.
 */
#include "records/memory_routes.h"

#include <optional>

#include "core/event_log.h"
#include "observe/metrics.h"
#include "records/paths.h"
#include "records/traveler_keys.h"
#include "security/operator_guard.h"
#include "util/sqlite.h"

namespace sg {

namespace {

constexpr const char* kForgetEvent = "memory.forget";
constexpr const char* kNulMsg = " must not contain NUL characters";

// Steps once and reads column 0, which fits single-row aggregates such as COUNT(*).
int64_t count_rows(sql::Db& db, const char* sql) {
  auto st = db.prepare(sql);
  st.step();
  return st.int64(0);
}

// The stores keep these fields as text, and PostgreSQL's text cannot hold a NUL: refused the
// same way on both back ends.
void refuse_nul(Json& problems, const char* field, const std::optional<std::string>& value) {
  // An absent field and a value without NUL both add nothing. Otherwise the entry is placed at
  // ["body", field].
  if (!value || value->find('\0') == std::string::npos) return;
  problems.push_back(web::validation_entry(Json::array({"body", field}),
                                           std::string(field) + kNulMsg,
                                           "value_error"));
}

// Throws the 422 for the reader's problems and `extra` together.
void finish(const web::BodyReader& body, const Json& extra) {
  // When the reader found problems, its HttpError is caught by reference and gets the NUL entries
  // appended before it is rethrown. The client then sees one 422 holding both kinds of problem.
  try {
    body.finish();
  } catch (web::HttpError& e) {
    for (const auto& x : extra) e.detail.push_back(x);
    throw;
  }
  // Reached only when the reader passed, so the NUL entries get a 422 of their own.
  if (!extra.empty()) throw web::HttpError(422, extra);
}

web::Response memory_status(const Registry& registry, const web::Request&) {
  metrics::TrackRequest track("memory_status");
  Json out = Json::object();
  // A shared registry answers from its own counts() and no file is opened.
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

// The conversation store's move is optional and runs first. The traveler memory's move always
// follows.
void move_records(const MemoryRouteParts& parts, const traveler_keys::Move& m) {
  if (parts.conversations.move) parts.conversations.move(m.from, m.to);
  parts.memory().move_user_memory(m.from, m.to);
}

web::Response memory_link(const MemoryRouteParts& parts, const web::Request& req) {
  if (auto refused = security::require_operator(req, "/memory/link")) return std::move(*refused);
  web::BodyReader body(req);
  auto current = body.str("current");
  auto link = body.str("link");
  Json extra = Json::array();
  refuse_nul(extra, "current", current);
  refuse_nul(extra, "link", link);
  finish(body, extra);

  metrics::TrackRequest track("memory_link");
  const Registry& registry = parts.registry;
  registry.ensure_tables();
  // The planned move happens before the merge, so a failure here leaves both travelers for a
  // retry.
  if (auto planned = traveler_keys::for_link(registry, *current, *link))
    move_records(parts, *planned);
  // merged comes back false when both tokens already name one traveler, or when the destination
  // has gone.
  const auto linked = registry.link(parse_user_token(*current), parse_user_token(*link));
  // Again: turns an ask stored under the source meanwhile, or another source than planned
  // when a concurrent request changed the travelers in between.
  if (auto merged = traveler_keys::after_link(linked)) move_records(parts, *merged);

  Json out = Json::object();
  out["ok"] = true;
  out["traveler_id"] = linked.traveler_id;
  out["merged"] = linked.merged;
  out["linked"] = *link;
  return web::json_response(out);
}

web::Response memory_forget(const MemoryRouteParts& parts, const web::Request& req) {
  if (auto refused = security::require_operator(req, "/memory/forget")) return std::move(*refused);
  web::BodyReader body(req);
  auto user = body.str("user");
  // A soft forget (the default) keeps the traveler and only zeroes its profile figures in the
  // registry.
  const bool hard = body.boolean("hard", false);
  Json extra = Json::array();
  refuse_nul(extra, "user", user);
  finish(body, extra);

  metrics::TrackRequest track("memory_forget");
  const Registry& registry = parts.registry;
  registry.ensure_tables();
  // registry.forget resolves this token under its write lock. An unknown token therefore gets a
  // traveler created: a soft forget then keeps it with zeroed figures, and a hard one deletes it
  // again.
  const ParsedToken token = parse_user_token(*user);
  bool found = false;
  ForgottenRecords gone;
  int64_t insights = 0;
  if (hard) {
    const Memory& memory = parts.memory();
    const traveler_keys::Forget whose = traveler_keys::for_forget(registry, memory, *user);
    // Only true when for_forget found an asked traveler and that traveler's row exists.
    found = whose.asked && whose.asked->known;
    if (parts.conversations.forget) {
      // Turns and words are summed over every record id of the forget, so two travelers' deletions
      // add up.
      for (const std::string& id : whose.record_ids()) {
        const ForgottenRecords n = parts.conversations.forget(id);
        gone.turns += n.turns;
        gone.words += n.words;
      }
    }
    if (parts.forget_insights)
      for (const std::string& id : whose.record_ids()) insights += parts.forget_insights(id);
    // The asked traveler lives in the memory's file, which need not be the registry's.
    if (auto other = whose.other_traveler()) memory.forget_traveler(*other);
    memory.forget_user_memory(whose.registry_id);
  }
  const std::string tid = registry.forget(token, hard);
  // Logged only for hard forgets; a soft forget deletes no rows to count.
  if (hard) jlog(kForgetEvent, Json{{"found", found}, {"turns", gone.turns}, {"words", gone.words}, {"insights", insights}});

  Json out = Json::object();
  out["ok"] = true;
  out["traveler_id"] = tid;
  out["hard"] = hard;
  return web::json_response(out);
}

}  // namespace

void add_memory_routes(web::Routes& routes, MemoryRouteParts parts) {
  // One heap copy serves all three lambdas, which each hold a pointer to it rather than a copy of
  // the parts.
  auto shared = std::make_shared<const MemoryRouteParts>(std::move(parts));
  routes.add({"GET"}, "/memory/status",
             [shared](const web::Request& req) { return memory_status(shared->registry, req); });
  routes.add({"POST"}, "/memory/link",
             [shared](const web::Request& req) { return memory_link(*shared, req); });
  routes.add({"POST"}, "/memory/forget",
             [shared](const web::Request& req) { return memory_forget(*shared, req); });
}

}  // namespace sg
