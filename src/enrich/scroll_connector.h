// The scroll connector of the experimental suggestion hook: other scrolls related to the ones
// an ask retrieved. It reads only through the scroll index (a pooled read connection of the
// index, so a running load never blocks it) and keeps no state; any thread may use it.
#pragma once
#include "index/scroll_index.h"
#include "util/json.h"

namespace sg::enrich {

class ScrollConnector {
 public:
  static constexpr size_t kMaxSuggestions = 5;
  static constexpr size_t kSeriesSuggestions = 2;

  ScrollConnector();  // the process-wide scroll index
  explicit ScrollConnector(index::ScrollIndex& index) : index_(index) {}

  // Up to five {"doc_id", "title", "reason"}, never one of the chunks' documents: first up to
  // two scrolls of the top chunk's series next to it in name order ("same series RIVO_QA"),
  // then the scrolls whose titles share the most words of four or more letters with the
  // retrieved titles ("shares: pond, vow"). The same index state gives the same list. Never
  // throws: bad chunks are passed over and an index error gives an empty list.
  Json find_connections(const Json& chunks) const noexcept;

 private:
  Json connections(const Json& chunks) const;
  index::ScrollIndex& index_;
};

}  // namespace sg::enrich
