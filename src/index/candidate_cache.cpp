#include "index/candidate_cache.h"

#include "util/crypto.h"

namespace sg::index {

namespace {

// The keys are shared with the key table and counted there.
size_t bytes_of(const std::vector<Ranked>& rows) { return sizeof(rows) + rows.size() * sizeof(Ranked); }

size_t bytes_of(const DocKey& k) {
  // The table's node and the shared block, roughly.
  return sizeof(DocKey) + k.id.size() + k.series.size() + 64;
}

}  // namespace

CandidateCache::CandidateCache(size_t max_entries, size_t max_bytes)
    : max_entries_(max_entries), max_bytes_(max_bytes) {}

std::string CandidateCache::key(const std::string& match_expr, int64_t limit) {
  // A digest, so that an entry's key stays small however long the question was.
  return sha256_hex(match_expr) + ':' + std::to_string(limit);
}

uint64_t CandidateCache::generation() const {
  std::lock_guard<std::mutex> g(mu_);
  return generation_;
}

CandidateCache::Rows CandidateCache::find(const std::string& key) {
  if (!enabled()) return nullptr;
  std::lock_guard<std::mutex> g(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->rows;
}

void CandidateCache::put(const std::string& key, Rows rows, uint64_t seen) {
  if (!enabled() || !rows) return;
  // The key is held twice: in the entry and in the index by key.
  const size_t bytes = bytes_of(*rows) + 2 * (key.size() + sizeof(std::string)) + sizeof(Entry);
  if (bytes > max_bytes_) return;
  std::lock_guard<std::mutex> g(mu_);
  if (seen != generation_) return;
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
  while (!lru_.empty() && (lru_.size() > max_entries_ || bytes_ > max_bytes_)) {
    bytes_ -= lru_.back().bytes;
    by_key_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

std::shared_ptr<const DocKey> CandidateCache::find_key(int64_t rowid) const {
  if (!enabled()) return nullptr;
  std::lock_guard<std::mutex> g(mu_);
  auto it = doc_keys_.find(rowid);
  return it == doc_keys_.end() ? nullptr : it->second;
}

void CandidateCache::put_keys(
    const std::vector<std::pair<int64_t, std::shared_ptr<const DocKey>>>& keys, uint64_t seen) {
  if (!enabled() || keys.empty()) return;
  std::lock_guard<std::mutex> g(mu_);
  if (seen != generation_) return;
  for (const auto& [rowid, key] : keys) {
    if (key_bytes_ + bytes_of(*key) > kKeyBytes) {
      doc_keys_.clear();
      key_bytes_ = 0;
    }
    if (doc_keys_.emplace(rowid, key).second) key_bytes_ += bytes_of(*key);
  }
}

void CandidateCache::clear() {
  std::lock_guard<std::mutex> g(mu_);
  ++generation_;
  lru_.clear();
  by_key_.clear();
  doc_keys_.clear();
  key_bytes_ = 0;
}

size_t CandidateCache::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return lru_.size();
}

}  // namespace sg::index
