// The lore keepers' reports: GET /insights/gaps, /insights/top and /insights/scrolls. Each
// reveals records, so each needs the operator token, and answers 403 while none is set.
// Query: `days` 1-365 (30), `limit` 1-500 (50), `format` json (default) or csv; anything else
// is a 422. Blocking: the handlers read the records and the scroll index on a handler thread.
#pragma once
#include <functional>

#include "core/web.h"
#include "index/scroll_index.h"
#include "records/insights.h"

namespace sg::ops {

struct InsightRouteParts {
  std::function<Insights*()> insights;  // null until start-up made the store (then 503)
  index::ScrollIndex& index;            // every scroll's name and title, for the never cited
};

void add_insight_routes(web::Routes& routes, InsightRouteParts parts);

}  // namespace sg::ops
