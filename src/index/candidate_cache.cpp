/*
 * Caches ranked candidate lists by a digest key, least recently used first out, next to two row
 * tables for document keys and windows, all under one mutex. lru_ holds entries in recency order
 * and by_key_ maps each key to its list node, so find and the move to the front need no scan.
 * Callers read generation() before searching and pass it to put. clear() bumps the generation, so
 * a list computed before a clear is refused. Lists are evicted from the back until both bounds
 * hold. A row table is not ordered by use: when a put would pass its byte bound, the whole table
 * is emptied.
 */
#include "index/candidate_cache.h"

#include "util/crypto.h"

namespace sg::index {

namespace {

// The keys are shared with the key table and counted there.
size_t bytes_of(const std::vector<Ranked>& rows) { return sizeof(rows) + rows.size() * sizeof(Ranked); }

// With the table's node and the shared block, roughly.
constexpr size_t kRowOverhead = 64;

// An estimate: the fixed object, the id and series bytes, and the per-row overhead.
size_t bytes_of(const DocKey& k) { return sizeof(DocKey) + k.id.size() + k.series.size() + kRowOverhead; }

// Counts string payloads plus object sizes; an absent epoch adds nothing.
size_t bytes_of(const Candidate& c) {
  size_t n = sizeof(Candidate) + c.id.size() + c.title.size() + c.series.size() + c.text.size();
  if (c.epoch) n += c.epoch->size();
  for (const auto& s : c.symbols) n += s.size() + sizeof(s);
  return n + kRowOverhead;
}

}  // namespace

CandidateCache::CandidateCache(size_t max_entries, size_t max_bytes)
    : max_entries_(max_entries), max_bytes_(max_bytes) {}

// For a limit of 240 the key is 64 hex digits, a colon and "240".
std::string CandidateCache::key(const std::string& match_expr, int64_t limit) {
  // A digest, so that an entry's key stays small however long the question was.
  return sha256_hex(match_expr) + ':' + std::to_string(limit);
}

uint64_t CandidateCache::generation() const {
  std::lock_guard<std::mutex> g(mu_);
  return generation_;
}

CandidateCache::Rows CandidateCache::find(const std::string& key) {
  // max_entries_ is const, so enabled() needs no lock.
  if (!enabled()) return nullptr;
  std::lock_guard<std::mutex> g(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return nullptr;
  // splice moves the node to the front without invalidating the iterators stored in by_key_.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->rows;
}

void CandidateCache::put(const std::string& key, Rows rows, uint64_t seen) {
  if (!enabled() || !rows) return;
  // The key is held twice: in the entry and in the index by key.
  const size_t bytes = bytes_of(*rows) + 2 * (key.size() + sizeof(std::string)) + sizeof(Entry);
  // An entry larger than the whole budget is refused before the lock, rather than evicting
  // everything and then itself.
  if (bytes > max_bytes_) return;
  std::lock_guard<std::mutex> g(mu_);
  // A clear() came after the caller read `seen`, so these rows may predate a commit.
  if (seen != generation_) return;
  // On a duplicate key, the old entry's bytes are removed before the new ones are added, so bytes_
  // counts each key once.
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    bytes_ -= it->second->bytes;
    lru_.erase(it->second);
    by_key_.erase(it);
  }
  lru_.push_front(Entry{key, std::move(rows), bytes});
  by_key_[key] = lru_.begin();
  bytes_ += bytes;
  evict_locked();
}

void CandidateCache::evict_locked() {
  // With 512 entries allowed, the 513th put drops the least recently used entry.
  while (!lru_.empty() && (lru_.size() > max_entries_ || bytes_ > max_bytes_)) {
    bytes_ -= lru_.back().bytes;
    // The map entry goes first, while the node's key is still alive to name it.
    by_key_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

template <class T>
std::vector<std::shared_ptr<const T>> CandidateCache::find_rows(
    const RowTable<T>& table, const std::vector<int64_t>& rowids) const {
  std::vector<std::shared_ptr<const T>> out(rowids.size());
  if (!enabled()) return out;
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = 0; i < rowids.size(); ++i) {
    if (auto it = table.rows.find(rowids[i]); it != table.rows.end()) out[i] = it->second;
  }
  return out;
}

template <class T>
void CandidateCache::put_rows(RowTable<T>& table, size_t max_bytes, const ByRow<T>& rows,
                              uint64_t seen) {
  if (!enabled() || rows.empty()) return;
  std::lock_guard<std::mutex> g(mu_);
  if (seen != generation_) return;
  for (const auto& [rowid, row] : rows) {
    const size_t bytes = bytes_of(*row);
    // The whole table goes: with a 4 MiB bound and 3.9 MiB held, a 200 KiB row clears the table
    // and is then added alone.
    if (table.bytes + bytes > max_bytes) {
      table.rows.clear();
      table.bytes = 0;
    }
    // emplace never replaces an existing row, and bytes are counted only for a row actually
    // inserted.
    if (bytes <= max_bytes && table.rows.emplace(rowid, row).second) table.bytes += bytes;
  }
}

std::vector<std::shared_ptr<const DocKey>> CandidateCache::find_keys(
    const std::vector<int64_t>& rowids) const {
  return find_rows(keys_, rowids);
}

void CandidateCache::put_keys(const ByRow<DocKey>& keys, uint64_t seen) {
  put_rows(keys_, kKeyBytes, keys, seen);
}

std::vector<std::shared_ptr<const Candidate>> CandidateCache::find_windows(
    const std::vector<int64_t>& rowids) const {
  return find_rows(windows_, rowids);
}

void CandidateCache::put_windows(const ByRow<Candidate>& windows, uint64_t seen) {
  put_rows(windows_, kWindowBytes, windows, seen);
}

void CandidateCache::clear() {
  std::lock_guard<std::mutex> g(mu_);
  // Bumped under the same lock as the drop, so any put carrying an older generation is refused.
  ++generation_;
  lru_.clear();
  by_key_.clear();
  keys_ = {};
  windows_ = {};
}

size_t CandidateCache::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return lru_.size();
}

}  // namespace sg::index
