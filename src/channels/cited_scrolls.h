// The scrolls an answer cites, by name and title, found from the provenance labels of its
// POST /ask body ("<document id>" or "<document id> · <epoch>") with the scroll index's
// look-ups, so that nothing shown to a member is a document id or a file path. Blocking
// (SQLite reads); any thread, any number at once.
#pragma once
#include <vector>

#include "channels/telegram_html.h"
#include "index/scroll_index.h"
#include "util/json.h"

namespace sg::channels {

// Labels looked at, and the longest label looked up; the rest are passed over.
constexpr size_t kMaxProvenanceLabels = 64;
constexpr size_t kMaxLabelBytes = 4096;

// The cited scrolls in the order of their first label, each name once, at most kMaxSources.
// A label whose document the index no longer holds is passed over. Database errors reach the
// caller.
std::vector<CitedScroll> cited_scrolls(index::ScrollIndex& index, const Json& provenance);

}  // namespace sg::channels
