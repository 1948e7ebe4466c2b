// Read-only look-ups of scrolls by id, series and title words, for suggestions. In full-text
// mode each ScrollLookup opens its own connection to the index file, so it never waits for a
// running load and sees the documents committed so far; in memory mode it reads the memory
// index as it was at construction. One instance belongs to one thread; make one per use.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "index/scroll_index.h"

#include "util/sqlite.h"

namespace sg::index {

struct ScrollRef {
  std::string id;
  std::string title;
  std::string series;
};

class ScrollLookup {
 public:
  using IdSet = std::unordered_set<std::string>;
  static constexpr size_t kMaxWords = 64;  // words a title look-up can tell apart

  // Database errors while opening reach the caller; a missing index file reads as empty.
  explicit ScrollLookup(const ScrollIndex& index);
  ~ScrollLookup();
  ScrollLookup(const ScrollLookup&) = delete;
  ScrollLookup& operator=(const ScrollLookup&) = delete;

  std::optional<ScrollRef> find(const std::string& id);

  // Up to `limit` scrolls of `series` that follow `id` in id order, then, when those run out,
  // the ones before it, nearest first. Ids in `skip` are passed over.
  std::vector<ScrollRef> series_neighbours(const std::string& series, const std::string& id,
                                           size_t limit, const IdSet& skip);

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
  std::unique_ptr<sql::Db> db_;                               // full-text mode with a file
  std::optional<sql::Stmt> by_id_, by_rowid_;                 // prepared once, reused
  std::shared_ptr<const std::vector<Document>> memory_;       // memory mode
};

}  // namespace sg::index
