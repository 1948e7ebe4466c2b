// The scroll routes: GET /scrolls (a page of scroll names) and GET, HEAD /scrolls/{name} (the
// indexed text of one scroll). Both read the scroll index through its pooled read connections,
// never the scroll folder: no part of a request reaches a file path. They run beside loads and
// never wait for one (they see the documents committed so far). Handlers are blocking and may
// run on any thread at once; they keep no state of their own.
#pragma once
#include <string>
#include <string_view>

#include "core/web.h"
#include "index/scroll_index.h"

namespace sg::index {

constexpr const char* kScrollsPath = "/scrolls";
constexpr const char* kScrollPath = "/scrolls/{name}";
constexpr const char* kScrollType = "text/markdown; charset=utf-8";
constexpr const char* kScrollNotFound = "Scroll not found";
constexpr long long kDefaultScrollPage = 100;
constexpr long long kMaxScrollPage = 500;
// The list's filter: `q` words that must each occur in a title, a `series`, and the `sort`.
constexpr size_t kMaxFilterChars = 200;
constexpr size_t kMaxFilterWords = 16;
constexpr size_t kMaxSeriesChars = 64;
constexpr const char* kSeriesPattern = "^[A-Za-z0-9_]{1,64}$";  // as the 422 message writes it
constexpr const char* kSortByName = "name";
constexpr const char* kSortByTitle = "title";
// File names are at most 255 bytes, so no longer name can name a scroll.
constexpr size_t kMaxScrollNameChars = 255;

// The strong validator of a stored scroll: a digest of its id, text and modification time,
// quoted. Changes whenever the text, the file's time or the document a name finds changes.
std::string scroll_etag(std::string_view id, std::string_view text, double ts);

// True when an If-None-Match value (a list of tags, each possibly weak, or "*") holds `etag`
// under the weak comparison.
bool etag_matches(std::string_view if_none_match, std::string_view etag);

// Registers GET /scrolls (tracked as "scrolls") and GET, HEAD /scrolls/{name} (tracked as
// "scroll"). `index` must outlive the route table.
//   GET /scrolls?limit=&offset=&q=&series=&sort=
//                                -> [{"name", "title", "epoch"}...] in name order (or title
//                                   order with sort=title); limit 1-500 (default 100), offset
//                                   >= 0 (default 0); q: words (any case) that must each occur
//                                   in the title, at most kMaxFilterChars characters and
//                                   kMaxFilterWords words; series: the scrolls of one series
//                                   (kSeriesPattern, any case); other values 422.
//   GET /scrolls/{name}          -> the text as kScrollType with ETag, Last-Modified and
//                                   Cache-Control: no-cache; a matching If-None-Match 304
//                                   without a body; an unknown name, or one holding "/" or
//                                   "..", 404 {"detail": "Scroll not found"}; a name over
//                                   kMaxScrollNameChars characters 422.
void add_scroll_routes(web::Routes& routes, ScrollIndex& index);

}  // namespace sg::index
