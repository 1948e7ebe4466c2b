/*
 * Wires the three insight reports to GET routes. Each handler goes through report_route: operator
 * guard, query validation, request tracking, then the store lookup, which answers 503 until
 * start-up has made the store. The build step scans the asks since now minus days into a report
 * object and answers as JSON or CSV. All three handlers share one copy of the route parts.
 */
#include "ops/insights_routes.h"

#include <limits>
#include <memory>

#include "index/scroll_lookup.h"
#include "observe/metrics.h"
#include "ops/insight_reports.h"
#include "records/values.h"
#include "security/operator_guard.h"

namespace sg::ops {

namespace {

constexpr int64_t kDaysDefault = 30;
constexpr int64_t kDaysMax = 365;
constexpr int64_t kLimitDefault = 50;
constexpr int64_t kLimitMax = 500;
constexpr double kDaySeconds = 86400.0;
constexpr const char* kCsvType = "text/csv; charset=utf-8";
constexpr const char* kNotReady = "Service is starting";

struct Query {
  int64_t days = kDaysDefault;
  size_t limit = kLimitDefault;
  bool csv = false;
};

// Adds one 422-shaped validation entry when v is outside [lo, hi]; e.g. days=400 gives "Input
// should be less than or equal to 365".
void check_range(Json& problems, const char* name, long long v, long long lo, long long hi) {
  if (v < lo)
    problems.push_back(web::validation_entry(Json::array({"query", name}),
                                             "Input should be greater than or equal to " + std::to_string(lo),
                                             "greater_than_equal"));
  else if (v > hi)
    problems.push_back(web::validation_entry(Json::array({"query", name}),
                                             "Input should be less than or equal to " + std::to_string(hi),
                                             "less_than_equal"));
}

Query read_query(const web::Request& req) {
  web::QueryReader q(req);
  const long long days = q.integer("days", kDaysDefault);
  const long long limit = q.integer("limit", kLimitDefault);
  const auto format = q.str("format");
  Json problems = Json::array();
  check_range(problems, "days", days, 1, kDaysMax);
  check_range(problems, "limit", limit, 1, kLimitMax);
  if (format && *format != "json" && *format != "csv")
    problems.push_back(web::validation_entry(Json::array({"query", "format"}), "Input should be 'json' or 'csv'",
                                             "literal_error"));
  // If finish throws an HttpError, the problems found above are appended to its detail before
  // rethrowing, so one response lists every fault.
  try {
    q.finish();
  } catch (web::HttpError& e) {
    for (const auto& p : problems) e.detail.push_back(p);
    throw;
  }
  // Otherwise the range and format problems alone make a 422.
  if (!problems.empty()) throw web::HttpError(422, problems);
  // limit has passed the 1 to 500 check, so the cast to size_t keeps its value.
  return {days, static_cast<size_t>(limit), format && *format == "csv"};
}

// E.g. days=30 reaches back 30 * 86400 = 2,592,000 seconds from now.
double since(const Query& q) { return records::now_seconds() - static_cast<double>(q.days) * kDaySeconds; }

web::Response answer(const Json& report, bool csv, std::string (*to_csv)(const Json&)) {
  if (!csv) return web::json_response(report);
  web::Response r;
  r.content_type = kCsvType;
  r.body = to_csv(report);
  return r;
}

// Guard, query, store: the common opening of the three handlers.
template <class Build>
web::Response report_route(const InsightRouteParts& parts, const web::Request& req, const char* route,
                           const char* label, Build build) {
  // The guard runs before the query is read, so a refused caller gets the refusal rather than a
  // 422.
  if (auto refused = security::require_operator(req, route, security::Access::Closed)) return std::move(*refused);
  const Query q = read_query(req);
  // Tracking starts after the guard and validation, so refused or malformed requests are not
  // counted under this label.
  metrics::TrackRequest track(label);
  Insights* insights = parts.insights();
  if (!insights) return web::detail_response(503, kNotReady);
  return build(*insights, q);
}

std::vector<std::pair<std::string, std::string>> indexed_scrolls(index::ScrollIndex& index) {
  std::vector<std::pair<std::string, std::string>> out;
  index::ScrollLookup::run(index, [&](index::ScrollLookup& lookup) {
    // Collects every scroll's name and title for the never-cited list, moving the strings out of
    // the lookup's results.
    for (auto& n : lookup.names(std::numeric_limits<size_t>::max(), 0)) out.emplace_back(std::move(n.name), std::move(n.title));
  });
  return out;
}

}  // namespace

void add_insight_routes(web::Routes& routes, InsightRouteParts parts) {
  // One shared copy of the parts is captured by all three lambdas and lives as long as any route
  // does.
  auto shared = std::make_shared<const InsightRouteParts>(std::move(parts));
  routes.add({"GET"}, "/insights/gaps", [shared](const web::Request& req) {
    return report_route(*shared, req, "/insights/gaps", "insights_gaps", [](Insights& ins, const Query& q) {
      GroupReport groups(true);
      // GroupReport(true) keeps the details gaps requires, and kGapFields asks the scan for every
      // field.
      ins.scan(since(q), true, [&](AskRecord&& a) { groups.add(std::move(a)); }, GroupReport::kGapFields);
      return answer(groups.gaps(q.days, q.limit), q.csv, gaps_csv);
    });
  });
  routes.add({"GET"}, "/insights/top", [shared](const web::Request& req) {
    return report_route(*shared, req, "/insights/top", "insights_top", [](Insights& ins, const Query& q) {
      GroupReport groups(false);
      // top builds without details and asks the scan only for the question and key fields.
      ins.scan(since(q), false, [&](AskRecord&& a) { groups.add(std::move(a)); }, GroupReport::kTopFields);
      return answer(groups.top(q.days, q.limit), q.csv, top_csv);
    });
  });
  routes.add({"GET"}, "/insights/scrolls", [shared](const web::Request& req) {
    return report_route(*shared, req, "/insights/scrolls", "insights_scrolls", [shared](Insights& ins, const Query& q) {
      ScrollReport scrolls;
      ins.scan(since(q), false, [&](AskRecord&& a) { scrolls.add(a); }, ScrollReport::kFields);
      // The index is read after the scan on every request, so titles reflect the index as it
      // stands now.
      return answer(scrolls.report(q.days, q.limit, indexed_scrolls(shared->index)), q.csv, scrolls_csv);
    });
  });
}

}  // namespace sg::ops
