#include "index/scroll_lookup.h"

#include <algorithm>
#include <bit>
#include <filesystem>

#include "util/sqlite.h"
#include "util/text.h"
#include "util/words.h"

namespace sg::index {

namespace {

constexpr const char* kById = "SELECT id, title, series FROM docs WHERE id=?";
constexpr const char* kByRowid = "SELECT id, title, series FROM docs WHERE rowid=?";
constexpr const char* kAfter =
    "SELECT id, title, series FROM docs WHERE series=? AND id>? ORDER BY id LIMIT ?";
constexpr const char* kBefore =
    "SELECT id, title, series FROM docs WHERE series=? AND id<? ORDER BY id DESC LIMIT ?";
constexpr const char* kTitleWord =
    "SELECT rowid FROM docs_fts WHERE docs_fts MATCH ? ORDER BY rowid";

ScrollRef ref_from_row(const sql::Stmt& st) {
  return {st.text(0), st.text(1), text::upper(st.text(2))};
}

ScrollRef ref_of(const Document& d) { return {d.id, d.title, d.series}; }

// The row of a prepared, bound look-up, if any.
std::optional<ScrollRef> one(sql::Stmt& st) {
  if (!st.step()) return std::nullopt;
  return ref_from_row(st);
}

// Takes rows until `limit` refs not in `skip` were kept.
void take(sql::Stmt& st, size_t limit, const ScrollLookup::IdSet& skip,
          std::vector<ScrollRef>& out) {
  while (out.size() < limit && st.step()) {
    ScrollRef r = ref_from_row(st);
    if (!skip.contains(r.id)) out.push_back(std::move(r));
  }
}

// Rows (index order) with the words each holds, best first: most words, then index order.
std::vector<std::pair<int64_t, uint64_t>> rank(std::vector<std::pair<int64_t, uint64_t>> hits) {
  std::sort(hits.begin(), hits.end());
  std::vector<std::pair<int64_t, uint64_t>> merged;
  for (const auto& h : hits) {
    if (!merged.empty() && merged.back().first == h.first) merged.back().second |= h.second;
    else merged.push_back(h);
  }
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
    return std::popcount(a.second) > std::popcount(b.second);
  });
  return merged;
}

}  // namespace

ScrollLookup::ScrollLookup(const ScrollIndex& index) {
  if (!index.fts()) {
    memory_ = index.memory_snapshot();
    return;
  }
  // Opening would create a missing file; a look-up never writes.
  if (std::filesystem::exists(index.db_path())) db_ = std::make_unique<sql::Db>(index.db_path());
}

ScrollLookup::~ScrollLookup() = default;

std::optional<ScrollRef> ScrollLookup::find(const std::string& id) {
  if (memory_) {
    for (const auto& d : *memory_)
      if (d.id == id) return ref_of(d);
    return std::nullopt;
  }
  if (!db_) return std::nullopt;
  if (!by_id_) by_id_.emplace(db_->prepare(kById));
  by_id_->reset();
  by_id_->bind(1, id);
  return one(*by_id_);
}


std::vector<ScrollRef> ScrollLookup::series_neighbours(const std::string& series,
                                                       const std::string& id, size_t limit,
                                                       const IdSet& skip) {
  std::vector<ScrollRef> out;
  if (limit == 0) return out;
  if (memory_) {
    std::vector<const Document*> same;
    for (const auto& d : *memory_)
      if (d.series == series) same.push_back(&d);
    std::sort(same.begin(), same.end(), [](auto* a, auto* b) { return a->id < b->id; });
    auto pivot = std::upper_bound(same.begin(), same.end(), id,
                                  [](const std::string& v, auto* d) { return v < d->id; });
    for (auto it = pivot; it != same.end() && out.size() < limit; ++it)
      if (!skip.contains((*it)->id)) out.push_back(ref_of(**it));
    auto before = std::lower_bound(same.begin(), same.end(), id,
                                   [](auto* d, const std::string& v) { return d->id < v; });
    for (auto it = before; it != same.begin() && out.size() < limit;) {
      --it;
      if (!skip.contains((*it)->id)) out.push_back(ref_of(**it));
    }
    return out;
  }
  if (!db_) return out;
  const auto fetch = static_cast<int64_t>(limit + skip.size());
  auto after = db_->prepare(kAfter);
  after.bind(1, series).bind(2, id).bind(3, fetch);
  take(after, limit, skip, out);
  auto before = db_->prepare(kBefore);
  before.bind(1, series).bind(2, id).bind(3, fetch);
  take(before, limit, skip, out);
  return out;
}

std::vector<ScrollLookup::TitleMatch> ScrollLookup::title_matches(
    const std::vector<std::string>& words, size_t limit, const IdSet& skip) {
  std::vector<TitleMatch> out;
  const size_t n = std::min(words.size(), kMaxWords);
  if (limit == 0 || n == 0) return out;
  std::vector<std::pair<int64_t, uint64_t>> hits;  // row, word bit

  if (memory_) {
    for (size_t row = 0; row < memory_->size(); ++row) {
      uint64_t mask = 0;
      for (const auto& tok : word_tokens((*memory_)[row].title)) {
        for (size_t k = 0; k < n; ++k)
          if (tok == words[k]) mask |= uint64_t{1} << k;
      }
      if (mask) hits.emplace_back(static_cast<int64_t>(row), mask);
    }
    for (const auto& [row, mask] : rank(std::move(hits))) {
      if (out.size() == limit) break;
      const Document& d = (*memory_)[static_cast<size_t>(row)];
      if (!skip.contains(d.id)) out.push_back({ref_of(d), mask});
    }
    return out;
  }
  if (!db_) return out;
  auto st = db_->prepare(kTitleWord);
  for (size_t k = 0; k < n; ++k) {
    st.reset();
    st.bind(1, "title : \"" + text::replace_all(words[k], "\"", "\"\"") + "\"");
    while (st.step()) hits.emplace_back(st.int64(0), uint64_t{1} << k);
  }
  for (const auto& [rowid, mask] : rank(std::move(hits))) {
    if (out.size() == limit) break;
    if (!by_rowid_) by_rowid_.emplace(db_->prepare(kByRowid));
    by_rowid_->reset();
    by_rowid_->bind(1, rowid);
    auto ref = one(*by_rowid_);
    if (ref && !skip.contains(ref->id)) out.push_back({std::move(*ref), mask});
  }
  return out;
}

}  // namespace sg::index
