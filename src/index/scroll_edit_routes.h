// The scroll editing routes: PUT and DELETE /scrolls/{name}, for lore keepers working from a
// browser. Both need the operator token (and answer 403 until one is set), and answer 403 on
// a replica started with KEEPER_WRITES=off. The work is ScrollWriter's; handlers only map its
// refusals onto statuses. Blocking handlers; any thread.
#pragma once
#include <memory>

#include "core/web.h"
#include "index/scroll_writer.h"

namespace sg::index {

constexpr const char* kWritesOff =
    "Scroll writing is off on this replica (KEEPER_WRITES=off); edit the scrolls upstream";
constexpr const char* kSendMarkdown = "Send the scroll as text/markdown";
constexpr const char* kRetryAfterSeconds = "5";

// Registers PUT /scrolls/{name} (tracked as "scroll_put") and DELETE /scrolls/{name} (tracked
// as "scroll_delete").
//   PUT    text/markdown body, optional If-Match -> 201 (new) or 200 (replaced)
//          {"name", "title", "series", "etag"} with ETag; 412 stale If-Match; 413 over 1 MiB;
//          415 another content type; 422 a bad name, invalid UTF-8 or no title; 409 the file
//          cannot be written where it lies; 503 with Retry-After while a load holds the index.
//   DELETE optional If-Match -> 204; 404 no such scroll; 412, 409, 422, 503 as above.
void add_scroll_edit_routes(web::Routes& routes, std::shared_ptr<ScrollWriter> writer, bool writes_on);

}  // namespace sg::index
