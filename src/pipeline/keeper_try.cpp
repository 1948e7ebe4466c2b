/*
 * Registers POST /keeper/try. The operator check comes first, then the 503 while the pipeline is
 * missing. The question is read under the configured length bound, and the request is counted
 * before try_question runs.
 */
#include "pipeline/keeper_try.h"

#include "observe/metrics.h"
#include "pipeline/ask_body.h"
#include "security/operator_guard.h"

namespace sg {

namespace {

constexpr const char* kRoute = "/keeper/try";
constexpr const char* kMetricLabel = "keeper_try";
constexpr const char* kNotReady = "Service is starting";

}  // namespace

void add_keeper_try_route(web::Routes& routes, std::function<const AskParts*()> parts) {
  routes.add({"POST"}, kRoute, [parts = std::move(parts)](const web::Request& req) {
    if (auto refused = security::require_operator(req, kRoute, security::Access::Closed)) return std::move(*refused);
    const AskParts* p = parts();
    if (!p) return web::detail_response(503, kNotReady);
    const std::string question = read_question_body(req, p->settings.MAX_QUESTION_CHARS);
    metrics::TrackRequest track(kMetricLabel);
    return web::json_response(try_question(question, *p));
  });
}

}  // namespace sg
