// Counts over the scroll index for the status routes: its documents and its documents per
// series. In full-text mode the census reads through a connection of its own (the index file
// is in WAL mode), so a count never waits for a running load and sees every document committed
// so far. Safe for concurrent calls from any thread; never throws.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "index/scroll_index.h"

namespace sg::index {

// Documents per series, largest count first, then by series name.
using ArcCounts = std::vector<std::pair<std::string, long long>>;

// The arc name of documents without a series.
constexpr const char* kNoSeriesArc = "other";

class IndexCensus {
 public:
  // `index` must outlive the census.
  explicit IndexCensus(ScrollIndex& index);
  ~IndexCensus();
  IndexCensus(const IndexCensus&) = delete;
  IndexCensus& operator=(const IndexCensus&) = delete;

  // The document count of the index statistics (memory mode: the documents held); 0 when the
  // index file does not exist yet or cannot be read.
  long long docs();
  // Every series stored in the index with its document count; empty when unreadable.
  ArcCounts arcs();

  ScrollIndex& index() const { return index_; }

 private:
  struct Reader;
  // Runs `fn` on the census connection under its lock; on any error the connection is dropped
  // (the next call opens it again) and `fallback` is returned.
  template <class T, class Fn>
  T read(T fallback, Fn&& fn);

  ScrollIndex& index_;
  std::mutex mu_;
  std::unique_ptr<Reader> reader_;
};

// Sorts series counts for the report: merges the empty series into kNoSeriesArc, then largest
// count first and series name ascending among equal counts.
ArcCounts order_arcs(const std::vector<std::pair<std::string, long long>>& counts);

}  // namespace sg::index
