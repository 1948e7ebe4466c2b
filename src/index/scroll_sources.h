// The scrolls an answer cites, as the pages show them: each scroll's name (the name GET
// /scrolls/{name} finds) and title, never a document id or a path. Blocking: it reads the
// index through ScrollLookup (pooled read connections, no wait for a running load); any
// thread may call it.
#pragma once
#include <string>
#include <vector>

#include "core/web.h"
#include "index/scroll_index.h"

namespace sg::index {

struct ScrollSource {
  std::string name;
  std::string title;  // of the document the name finds
};

// The sources of `doc_ids` (the cited chunks' document ids, in citation order): each name
// once, in order of its first citation. An id that is no indexed document (the echo chunk),
// or whose name the scroll routes cannot find yet, is left out. At most one look-up per id.
std::vector<ScrollSource> scroll_sources(ScrollIndex& index, const std::vector<std::string>& doc_ids);

// [{"name", "title"}...]
Json sources_json(const std::vector<ScrollSource>& sources);

}  // namespace sg::index
