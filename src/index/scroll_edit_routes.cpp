/*
 * Turns PUT and DELETE on a scroll path into ScrollWriter calls. Each request first passes the
 * operator check and the writes switch, then is tracked as a metric, and any EditError from the
 * writer is mapped onto an HTTP status by one shared function. Validation faults leave as a thrown
 * 422 carrying a validation entry; the rest become detail responses.
 */
#include "index/scroll_edit_routes.h"

#include "index/scroll_routes.h"
#include "observe/metrics.h"
#include "security/operator_guard.h"
#include "util/text.h"

namespace sg::index {

namespace {

constexpr std::string_view kNamePrefix = "/scrolls/";
constexpr std::string_view kMarkdownType = "text/markdown";

// Bad names point the validation entry at the path's name, while UTF-8 and title faults point it
// at the body; Busy alone adds Retry-After.
web::Response refusal(const EditError& e) {
  switch (e.fault) {
    case EditFault::BadName:
      throw web::HttpError(422, Json::array({web::validation_entry(Json::array({"path", "name"}), e.what(), "value_error")}));
    case EditFault::NotUtf8:
    case EditFault::NoTitle:
      throw web::HttpError(422, Json::array({web::validation_entry(Json::array({"body"}), e.what(), "value_error")}));
    case EditFault::NotFound: return web::detail_response(404, e.what());
    case EditFault::TooLarge: return web::detail_response(413, e.what());
    case EditFault::Stale: return web::detail_response(412, e.what());
    case EditFault::Conflict: return web::detail_response(409, e.what());
    case EditFault::Busy: {
      web::Response r = web::detail_response(503, e.what());
      r.headers.emplace_back("Retry-After", kRetryAfterSeconds);
      return r;
    }
  }
  // Reached only by a fault value outside the listed cases, which answers 500.
  return web::detail_response(500, e.what());
}

// The checks both routes make first; a response when the request goes no further.
std::optional<web::Response> admit(const web::Request& req, bool writes_on) {
  // The token check runs first, so a request without the token gets that refusal even on a replica
  // with writes off.
  if (auto refused = security::require_operator(req, kScrollsPath, security::Access::Closed)) return refused;
  if (!writes_on) return web::detail_response(403, kWritesOff);
  return std::nullopt;
}

std::string_view name_of(const web::Request& req) {
  std::string_view p = req.path;
  // A path outside the prefix yields an empty name, which is passed to the writer as is.
  return p.substr(0, kNamePrefix.size()) == kNamePrefix ? p.substr(kNamePrefix.size()) : std::string_view();
}

bool markdown(const web::Request& req) {
  const auto type = req.header("content-type");
  if (!type) return false;
  // Only the media type before any ';' counts, trimmed and compared without case: "Text/Markdown;
  // charset=utf-8" matches, a missing header does not.
  const std::string_view t = text::trim(std::string_view(*type).substr(0, type->find(';')));
  return text::lower(t) == kMarkdownType;
}

web::Response put_scroll(ScrollWriter& writer, bool writes_on, const web::Request& req) {
  if (auto refused = admit(req, writes_on)) return std::move(*refused);
  // Tracking starts after admission, so refused requests are not measured, while a 415 is.
  metrics::TrackRequest track("scroll_put");
  if (!markdown(req)) return web::detail_response(415, kSendMarkdown);
  try {
    // A missing If-Match header reaches the writer as an empty optional.
    const WriteResult w = writer.put(name_of(req), req.body, req.header("if-match"));
    Json j = Json::object();
    j["name"] = w.name;
    j["title"] = w.title;
    j["series"] = w.series;
    j["etag"] = w.etag;
    // The ETag goes out both in the body and as a header.
    web::Response r = web::json_response(j, w.created ? 201 : 200);
    r.headers.emplace_back("ETag", w.etag);
    return r;
  } catch (const EditError& e) {
    return refusal(e);
  }
}

web::Response delete_scroll(ScrollWriter& writer, bool writes_on, const web::Request& req) {
  if (auto refused = admit(req, writes_on)) return std::move(*refused);
  metrics::TrackRequest track("scroll_delete");
  try {
    writer.remove(name_of(req), req.header("if-match"));
    web::Response r;
    r.status = 204;
    // Cleared so the 204 carries no content type.
    r.content_type.clear();
    return r;
  } catch (const EditError& e) {
    return refusal(e);
  }
}

}  // namespace

void add_scroll_edit_routes(web::Routes& routes, std::shared_ptr<ScrollWriter> writer, bool writes_on) {
  // Each handler holds its own copy of the shared pointer, keeping the writer alive as long as the
  // routes.
  routes.add({"PUT"}, kScrollPath,
             [writer, writes_on](const web::Request& req) { return put_scroll(*writer, writes_on, req); });
  routes.add({"DELETE"}, kScrollPath,
             [writer, writes_on](const web::Request& req) { return delete_scroll(*writer, writes_on, req); });
}

}  // namespace sg::index
