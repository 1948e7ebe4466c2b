/*
 * Serves the scroll list and single-scroll routes from the index. The single-scroll handler turns
 * the request path into a name, rejects names that cannot be a file name, reads the document
 * inside ScrollLookup::run, and answers with its text and cache headers, or with 304 when
 * If-None-Match holds its tag. The list handler checks limit, offset, q, series and sort, gathers
 * every problem into one 422 body, then reads one page and writes it as JSON. The tag is a
 * truncated SHA-256 digest over the id, the exact time and the text.
 */
#include "index/scroll_routes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

#include "index/scroll_lookup.h"
#include "observe/metrics.h"
#include "util/crypto.h"
#include "util/text.h"

namespace sg::index {

namespace {

constexpr std::string_view kNamePrefix = "/scrolls/";
// 32 hex digits keep the first 128 bits of the SHA-256 digest.
constexpr size_t kEtagHexDigits = 32;
constexpr const char* kNoCache = "no-cache";  // a watched folder can change a scroll any time

// The fraction is floored, so 1700000000.9 and 1700000000.1 give the same second; gmtime_r writes
// into a local struct, so concurrent handlers never share one.
std::string http_date(double ts) {
  const time_t t = static_cast<time_t>(std::floor(ts));
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A name the route could look up, or nullopt for one that can never name a scroll file: empty,
// holding a folder separator, or a parent reference.
std::optional<std::string> name_of(std::string_view path) {
  if (path.substr(0, kNamePrefix.size()) != kNamePrefix) return std::nullopt;
  std::string_view name = path.substr(kNamePrefix.size());
  // Anything holding "..", even "a..b", is refused, as are "." and a NUL byte; all of these end in
  // 404, not 422.
  if (name.empty() || name == "." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::nullopt;
  return std::string(name);
}

void check_name_length(std::string_view name) {
  // Runs only on a name that name_of accepted, so an over-long name that also holds "/" still gets
  // 404.
  if (text::length(name) <= kMaxScrollNameChars) return;
  throw web::HttpError(
      422, Json::array({web::validation_entry(
               Json::array({"path", "name"}),
               "String should have at most " + std::to_string(kMaxScrollNameChars) + " characters",
               "string_too_long")}));
}

web::Response scroll(ScrollIndex& index, const web::Request& req) {
  metrics::TrackRequest track("scroll");
  const auto name = name_of(req.path);
  // The length is checked before the lookup, so a 422 never reads the database.
  if (name) check_name_length(*name);
  std::optional<ScrollText> found;
  // Database errors thrown inside run leave the handler as they are; a refused name skips the
  // lookup and falls through to 404.
  if (name) ScrollLookup::run(index, [&](ScrollLookup& lookup) { found = lookup.by_name(*name); });
  if (!found) return web::detail_response(404, kScrollNotFound);

  web::Response r;
  // The tag is built before the If-None-Match check because a 304 must carry the same ETag and
  // Last-Modified.
  const std::string etag = scroll_etag(found->id, found->text, found->ts);
  r.headers.emplace_back("ETag", etag);
  r.headers.emplace_back("Last-Modified", http_date(found->ts));
  r.headers.emplace_back("Cache-Control", kNoCache);
  if (auto inm = req.header("if-none-match"); inm && etag_matches(*inm, etag)) {
    // A 304 has no body and no content type.
    r.status = 304;
    r.content_type.clear();
    return r;
  }
  r.content_type = kScrollType;
  r.body = std::move(found->text);
  return r;
}

// A query integer within [lo, hi], collecting a range problem in `problems`.
void check_range(Json& problems, const char* name, long long v, long long lo,
                 std::optional<long long> hi) {
  // The else-if gives each value at most one entry; offset passes no upper bound.
  if (v < lo) {
    problems.push_back(web::validation_entry(
        Json::array({"query", name}), "Input should be greater than or equal to " + std::to_string(lo),
        "greater_than_equal"));
  } else if (hi && v > *hi) {
    problems.push_back(web::validation_entry(
        Json::array({"query", name}), "Input should be less than or equal to " + std::to_string(*hi),
        "less_than_equal"));
  }
}

// `q`: the words, lower-cased, that must each occur in a title.
std::vector<std::string> filter_words(Json& problems, const std::optional<std::string>& q) {
  if (!q) return {};
  auto problem = [&](const std::string& msg, const char* type) {
    problems.push_back(web::validation_entry(Json::array({"query", "q"}), msg, type));
    return std::vector<std::string>{};
  };
  // UTF-8 is checked first because the length counts characters.
  if (!text::valid_utf8(*q)) return problem("Input should be a valid string", "string_type");
  if (text::length(*q) > kMaxFilterChars)
    return problem("String should have at most " + std::to_string(kMaxFilterChars) + " characters", "string_too_long");
  // "Foo  Bar" becomes {"foo", "bar"}.
  std::vector<std::string> words = text::split_ws(text::lower(*q));
  if (words.size() > kMaxFilterWords)
    return problem("Input should hold at most " + std::to_string(kMaxFilterWords) + " words", "too_long");
  return words;
}

// `series`: a series prefix such as RIVO_QA, compared upper-cased as the index keeps it.
std::string filter_series(Json& problems, const std::optional<std::string>& series) {
  if (!series) return "";
  const bool fits = !series->empty() && series->size() <= kMaxSeriesChars &&
                    std::all_of(series->begin(), series->end(), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                    });
  if (!fits) {
    // Appended in place (g++ 12 warns falsely on a chain of + over temporaries).
    std::string msg = "String should match pattern '";
    msg += kSeriesPattern;
    msg += '\'';
    problems.push_back(web::validation_entry(Json::array({"query", "series"}), msg, "string_pattern_mismatch"));
    return "";
  }
  // "rivo_qa" becomes "RIVO_QA", the form the index compares against.
  return text::upper(*series);
}

// `sort`: true for title order.
bool filter_by_title(Json& problems, const std::optional<std::string>& sort) {
  // The comparison is exact, so "Title" gets a 422.
  if (!sort || *sort == kSortByName) return false;
  if (*sort == kSortByTitle) return true;
  problems.push_back(web::validation_entry(Json::array({"query", "sort"}),
                                           "Input should be 'name' or 'title'", "enum"));
  return false;
}

web::Response scroll_list(ScrollIndex& index, const web::Request& req) {
  web::QueryReader q(req);
  const long long limit = q.integer("limit", kDefaultScrollPage);
  const long long offset = q.integer("offset", 0);
  Json problems = Json::array();
  check_range(problems, "limit", limit, 1, kMaxScrollPage);
  check_range(problems, "offset", offset, 0, std::nullopt);
  NameFilter filter;
  filter.words = filter_words(problems, q.str("q"));
  filter.series = filter_series(problems, q.str("series"));
  filter.by_title = filter_by_title(problems, q.str("sort"));
  try {
    // When finish throws for the query itself, our own problems join its detail, so one response
    // lists all of them.
    q.finish();
  } catch (web::HttpError& e) {
    // A value that does not parse falls back to its default, which is in range: no entry twice.
    for (auto& p : problems) e.detail.push_back(std::move(p));
    throw;
  }
  if (!problems.empty()) throw web::HttpError(422, std::move(problems));

  // Tracking starts only after validation, so a 422 is not counted as "scrolls".
  metrics::TrackRequest track("scrolls");
  std::vector<ScrollName> page;
  ScrollLookup::run(index, [&](ScrollLookup& lookup) {
    // Both casts are safe here: validation has already proved limit >= 1 and offset >= 0.
    page = lookup.names(static_cast<size_t>(limit), static_cast<size_t>(offset), filter);
  });
  Json out = Json::array();
  for (auto& n : page) {
    Json item = Json::object();
    item["name"] = std::move(n.name);
    item["title"] = std::move(n.title);
    item["epoch"] = n.epoch ? Json(std::move(*n.epoch)) : Json();
    out.push_back(std::move(item));
  }
  return web::json_response(out);
}

}  // namespace

// The NUL separators keep field boundaries apart, so id "ab" with text "c" and id "a" with text
// "bc" give different tags. The result is 34 characters: 32 hex digits inside quotes.
std::string scroll_etag(std::string_view id, std::string_view text, double ts) {
  char when[64];
  std::snprintf(when, sizeof(when), "%a", ts);  // exact: any change of the time changes the tag
  std::string material;
  material.reserve(id.size() + text.size() + 80);
  material.append(id).push_back('\0');
  material.append(when).push_back('\0');
  material.append(text);
  std::string tag = "\"";
  tag += sha256_hex(material).substr(0, kEtagHexDigits);
  tag += '"';
  return tag;
}

// Each comma-separated item is trimmed and any W/ prefix is dropped; with `W/"x", "y"`, an etag of
// "y" matches on the second item and "*" matches any tag.
bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  for (const auto& item : text::split(if_none_match, ",")) {
    std::string_view t = text::trim(item);
    if (t == "*") return true;
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    if (t == etag) return true;
  }
  return false;
}

void add_scroll_routes(web::Routes& routes, ScrollIndex& index) {
  // The lambdas hold `index` by reference, which is why it must outlive the routes.
  routes.add({"GET"}, kScrollsPath, [&index](const web::Request& req) { return scroll_list(index, req); });
  routes.add({"GET", "HEAD"}, kScrollPath,
             [&index](const web::Request& req) { return scroll(index, req); });
}

}  // namespace sg::index
