// Read-only look-ups of scrolls by id, series and title words, for suggestions, and by scroll
// name for the scroll routes. In full-text
// mode a lookup reads through one of the index's pooled read connections (statements prepared
// once per connection), so it never waits for a running load and sees the documents committed
// so far; in memory mode it reads the memory index as it was when the lookup began. A lookup
// lives inside ScrollLookup::run on the calling thread; any thread may call run.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "index/scroll_index.h"

namespace sg::index {

struct ScrollRef {
  std::string id;
  std::string title;
  std::string series;
};

// A scroll as the scroll routes serve it.
struct ScrollText {
  std::string id;
  std::string title;
  double ts = 0.0;  // the file's modification time when it was indexed
  std::string text;
};

// One line of the scroll list.
struct ScrollName {
  std::string name;
  std::string title;
  std::optional<std::string> epoch;
};

// Which names a list holds, and in which order.
struct NameFilter {
  std::vector<std::string> words;  // lower-case; each must occur in the lower-cased title
  std::string series;              // upper-case series prefix; empty: every series
  bool by_title = false;           // title order (bytewise, then name) instead of name order
  bool empty() const { return words.empty() && series.empty() && !by_title; }
};

class ScrollLookup {
 public:
  using IdSet = std::unordered_set<std::string>;
  static constexpr size_t kMaxWords = 64;  // words a title look-up can tell apart

  // Runs `use` with a lookup over `index`. Database errors reach the caller; a missing index
  // file reads as empty and is not created.
  static void run(ScrollIndex& index, const std::function<void(ScrollLookup&)>& use);

  ScrollLookup(const ScrollLookup&) = delete;
  ScrollLookup& operator=(const ScrollLookup&) = delete;

  std::optional<ScrollRef> find(const std::string& id);

  // Up to `limit` scrolls of `series` that follow `id` in id order, then, when those run out,
  // the ones before it, nearest first. Ids in `skip` are passed over.
  std::vector<ScrollRef> series_neighbours(const std::string& series, const std::string& id,
                                           size_t limit, const IdSet& skip);

  // The document of a scroll name (scroll_name of its id): the most recently indexed one when
  // several folders hold the name.
  std::optional<ScrollText> by_name(const std::string& name);
  // Up to `limit` scroll names from position `offset` in name order (bytewise), each once,
  // with the title and epoch of the document by_name finds. A filter keeps the names whose
  // document (the one by_name finds) passes it; with words it reads every name of the series.
  std::vector<ScrollName> names(size_t limit, size_t offset, const NameFilter& filter = {});
  // The title of the document by_name finds, without reading its text.
  std::optional<std::string> title_by_name(const std::string& name);

  struct TitleMatch {
    ScrollRef ref;
    uint64_t words = 0;  // bit k set: the title holds words[k]
  };
  // Up to `limit` scrolls whose titles hold any of `words` (lower-case word tokens; only the
  // first kMaxWords count), most words first, ties in index order. Full-text mode compares
  // words as the index does (stemmed); memory mode compares word tokens exactly.
  std::vector<TitleMatch> title_matches(const std::vector<std::string>& words, size_t limit,
                                        const IdSet& skip);

 private:
  explicit ScrollLookup(IndexReader* reader) : reader_(reader) {}
  explicit ScrollLookup(std::shared_ptr<const std::vector<Document>> memory)
      : memory_(std::move(memory)) {}

  std::vector<ScrollName> memory_names(size_t limit, size_t offset, const NameFilter& filter);
  std::vector<TitleMatch> memory_title_matches(const std::vector<std::string>& words,
                                               size_t limit, const IdSet& skip);

  IndexReader* reader_ = nullptr;                        // full-text mode with a file
  std::shared_ptr<const std::vector<Document>> memory_;  // memory mode
};

}  // namespace sg::index
