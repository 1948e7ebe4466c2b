// Full-text candidate lists by (match expression, limit), least recently used out, bounded by
// entries and by the bytes each entry holds (its rows and its key; keys are digests of the
// expression, so a long question costs no more than a short one). A clear() drops every entry and starts
// a new generation; a list read before the clear is refused when it arrives after it, so no
// stale list survives a commit. Every method may be called from any thread (one mutex).
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/scroll_index.h"

namespace sg::index {

class CandidateCache {
 public:
  using Rows = std::shared_ptr<const std::vector<Ranked>>;

  static constexpr size_t kDefaultEntries = 512;
  // A list of 240 ranked rows holds 30-40 KiB (ids are paths), so this keeps the lists of a
  // hundred questions; a stream of distinct questions wraps round any budget smaller than all
  // of its lists, where more only holds memory.
  static constexpr size_t kDefaultBytes = size_t{4} << 20;
  // Every key of 20,000 scrolls (ids are paths of some 60 bytes).
  static constexpr size_t kKeyBytes = size_t{4} << 20;
  // The windows of some 3,000 documents, the winners of the questions asked most.
  static constexpr size_t kWindowBytes = size_t{4} << 20;

  // `max_entries` 0 turns the cache off: find() never hits and put() keeps nothing.
  explicit CandidateCache(size_t max_entries = kDefaultEntries, size_t max_bytes = kDefaultBytes);
  CandidateCache(const CandidateCache&) = delete;
  CandidateCache& operator=(const CandidateCache&) = delete;

  // A fixed-size key: the SHA-256 of the expression and the limit.
  static std::string key(const std::string& match_expr, int64_t limit);

  bool enabled() const { return max_entries_ > 0; }
  // Read before the search whose rows will be put().
  uint64_t generation() const;
  Rows find(const std::string& key);
  // Keeps `rows` unless a clear() came after `seen` was read, or they alone exceed the bytes.
  void put(const std::string& key, Rows rows, uint64_t seen);
  // Documents' keys and windowed documents by row number, dropped with the lists, kept by
  // the same rule; each table bounded by bytes (all of it goes when a put would pass the bound).
  template <class T>
  using ByRow = std::vector<std::pair<int64_t, std::shared_ptr<const T>>>;
  // One entry per row number, null where the table has none; one lock for all of them.
  std::vector<std::shared_ptr<const DocKey>> find_keys(const std::vector<int64_t>& rowids) const;
  void put_keys(const ByRow<DocKey>& keys, uint64_t seen);
  std::vector<std::shared_ptr<const Candidate>> find_windows(const std::vector<int64_t>& rowids) const;
  void put_windows(const ByRow<Candidate>& windows, uint64_t seen);
  void clear();
  size_t size() const;

 private:
  struct Entry {
    std::string key;
    Rows rows;
    size_t bytes;
  };
  void evict_locked();

  const size_t max_entries_;
  const size_t max_bytes_;
  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  size_t bytes_ = 0;
  std::list<Entry> lru_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key_;
  template <class T>
  struct RowTable {
    std::unordered_map<int64_t, std::shared_ptr<const T>> rows;
    size_t bytes = 0;
  };
  template <class T>
  std::vector<std::shared_ptr<const T>> find_rows(const RowTable<T>& table,
                                                  const std::vector<int64_t>& rowids) const;
  template <class T>
  void put_rows(RowTable<T>& table, size_t max_bytes, const ByRow<T>& rows, uint64_t seen);
  RowTable<DocKey> keys_;
  RowTable<Candidate> windows_;
};

}  // namespace sg::index
