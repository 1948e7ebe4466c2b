/*
 * Serves POST /feedback. After the ask rate limit, read_body validates the JSON into a
 * FeedbackBody and gathers the rating and comment problems alongside the reader's own. feedback
 * then redacts the comment and hands everything to Insights::rate, whose outcome picks the status.
 * The Insights pointer comes from a callback on each request, so the route can be registered
 * before the store exists.
 */
#include "pipeline/feedback_route.h"

#include "core/event_log.h"
#include "observe/metrics.h"
#include "safeguards/safeguards.h"
#include "security/ask_limiter.h"
#include "util/text.h"

namespace sg {

const char* const kFeedbackBadToken = "Invalid feedback token";
const char* const kFeedbackUnknown = "Unknown answer";

namespace {

constexpr const char* kRoute = "/feedback";
constexpr const char* kRecordedEvent = "feedback.recorded";
constexpr const char* kNotReady = "Service is starting";

struct FeedbackBody {
  std::string answer_id;
  std::string token;
  Rating rating = Rating::Up;
  std::optional<std::string> comment;
};

Json problem(const char* field, std::string_view msg, std::string_view type) {
  return web::validation_entry(Json::array({"body", field}), msg, type);
}

FeedbackBody read_body(const web::Request& req) {
  web::BodyReader body(req);
  auto id = body.str("answer_id");
  auto token = body.str("token");
  auto rating = body.str("rating");
  const Json comment = body.any("comment");
  Json extra = Json::array();
  FeedbackBody out;
  if (rating) {
    if (auto r = parse_rating(*rating)) out.rating = *r;
    else extra.push_back(problem("rating", "Input should be 'up' or 'down'", "literal_error"));
  }
  // A comment must be a string of at most kFeedbackCommentMax characters, as text::length counts
  // them, with no NUL. Null or absent leaves it unset, and any other JSON type is rejected.
  if (comment.is_string()) {
    const auto& c = comment.get_ref<const std::string&>();
    if (text::length(c) > kFeedbackCommentMax)
      extra.push_back(problem("comment", "String should have at most " + std::to_string(kFeedbackCommentMax) +
                                             " characters", "string_too_long"));
    else if (c.find('\0') != std::string::npos)
      extra.push_back(problem("comment", "comment must not contain NUL characters", "value_error"));
    else out.comment = c;
  } else if (!comment.is_null()) {
    extra.push_back(problem("comment", "Input should be a valid string", "string_type"));
  }
  try {
    body.finish();
  } catch (web::HttpError& e) {
    for (const auto& x : extra) e.detail.push_back(x);
    throw;
  }
  // The reader accepted the body but a rating or comment failed: a 422 with just those problems.
  if (!extra.empty()) throw web::HttpError(422, extra);
  out.answer_id = std::move(*id);
  out.token = std::move(*token);
  return out;
}

web::Response feedback(Insights* insights, const web::Request& req) {
  // The limit is taken before the body is read, so malformed requests count too, and a bad body
  // gets its error even while the store is not ready.
  if (auto refused = security::limit_ask(req)) return std::move(*refused);
  FeedbackBody b = read_body(req);
  metrics::TrackRequest track("feedback");
  if (!insights) return web::detail_response(503, kNotReady);
  // The comment is redacted before Insights::rate cuts it to its maximum length.
  if (b.comment) b.comment = safeguards::privacy_filter().sanitize_text(*b.comment);
  switch (insights->rate(b.answer_id, b.token, b.rating, b.comment)) {
    case FeedbackOutcome::BadToken:
      return web::detail_response(403, kFeedbackBadToken);
    case FeedbackOutcome::Unknown:
      return web::detail_response(404, kFeedbackUnknown);
    case FeedbackOutcome::Recorded:
      break;
  }
  // Only the rating is logged, never the answer id or the comment.
  jlog(kRecordedEvent, Json{{"rating", rating_name(b.rating)}});
  web::Response r;
  r.status = 204;
  r.content_type.clear();
  return r;
}

}  // namespace

void add_feedback_route(web::Routes& routes, std::function<Insights*()> insights) {
  routes.add({"POST"}, kRoute, [insights = std::move(insights)](const web::Request& req) {
    return feedback(insights(), req);
  });
}

}  // namespace sg
