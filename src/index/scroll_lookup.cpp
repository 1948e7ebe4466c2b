#include "index/scroll_lookup.h"

#include <algorithm>
#include <bit>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "index/index_readers.h"
#include "util/sqlite.h"
#include "util/text.h"
#include "util/words.h"

namespace sg::index {

namespace {

ScrollRef ref_from_row(const sql::Stmt& st) {
  return {st.text(0), st.text(1), text::upper(st.text(2))};
}

ScrollRef ref_of(const Document& d) { return {d.id, d.title, d.series}; }

// The row of a bound look-up, if any; the statement is left reset.
std::optional<ScrollRef> one(sql::Stmt& st) {
  std::optional<ScrollRef> out;
  if (st.step()) out = ref_from_row(st);
  st.reset();
  return out;
}

// Takes rows until `limit` refs not in `skip` were kept; the statement is left reset.
void take(sql::Stmt& st, size_t limit, const ScrollLookup::IdSet& skip,
          std::vector<ScrollRef>& out) {
  while (out.size() < limit && st.step()) {
    ScrollRef r = ref_from_row(st);
    if (!skip.contains(r.id)) out.push_back(std::move(r));
  }
  st.reset();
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

// True when every word (lower-case) occurs in the lower-cased title.
bool title_holds(const std::vector<std::string>& words, std::string_view title) {
  if (words.empty()) return true;
  const std::string lowered = text::lower(title);
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& w) { return lowered.find(w) != std::string::npos; });
}

}  // namespace

void ScrollLookup::run(ScrollIndex& index, const std::function<void(ScrollLookup&)>& use) {
  if (!index.fts()) {
    ScrollLookup lookup(index.memory_snapshot());
    use(lookup);
    return;
  }
  // Opening would create a missing file; a look-up never writes one.
  if (!std::filesystem::exists(index.db_path())) {
    ScrollLookup empty(static_cast<IndexReader*>(nullptr));
    use(empty);
    return;
  }
  index.with_reader([&](IndexReader& reader) {
    // One read transaction: every look-up sees the same snapshot, and the connection takes
    // its read lock and checks its page cache once instead of once per statement.
    sql::Txn snapshot(reader.con);
    ScrollLookup lookup(&reader);
    use(lookup);
    snapshot.commit();
  });
}

std::optional<ScrollRef> ScrollLookup::find(const std::string& id) {
  if (memory_) {
    for (const auto& d : *memory_)
      if (d.id == id) return ref_of(d);
    return std::nullopt;
  }
  if (!reader_) return std::nullopt;
  sql::Stmt& st = reader_->ref_by_id;
  st.reset();
  st.bind(1, id);
  return one(st);
}

std::optional<ScrollText> ScrollLookup::by_name(const std::string& name) {
  if (memory_) {
    // A load appends in walk order, so the last of a name is the one indexed last.
    const Document* found = nullptr;
    for (const auto& d : *memory_)
      if (scroll_name(d.id) == name) found = &d;
    if (!found) return std::nullopt;
    return ScrollText{found->id, found->title, found->ts, found->text};
  }
  if (!reader_) return std::nullopt;
  sql::Stmt& st = reader_->by_name;
  st.reset();
  st.bind(1, name);
  std::optional<ScrollText> out;
  if (st.step()) out = ScrollText{st.text(0), st.text(1), st.is_null(3) ? 0.0 : st.real(3), st.text(6)};
  st.reset();
  return out;
}

std::vector<ScrollName> ScrollLookup::names(size_t limit, size_t offset, const NameFilter& filter) {
  std::vector<ScrollName> out;
  if (limit == 0) return out;
  if (memory_) return memory_names(limit, offset, filter);
  if (!reader_) return out;
  if (filter.empty()) {
    sql::Stmt& st = reader_->names_page;
    st.reset();
    st.bind(1, static_cast<int64_t>(limit)).bind(2, static_cast<int64_t>(offset));
    while (st.step()) out.push_back({st.text(0), st.text(1), st.opt_text(2)});
    st.reset();
    return out;
  }
  // Words are matched here, so the statement pages only when there are none.
  const bool paged = filter.words.empty();
  sql::Stmt& st = filter.by_title ? reader_->names_by_title : reader_->names_by_name;
  st.reset();
  st.bind(1, filter.series)
      .bind(2, paged ? static_cast<int64_t>(limit) : int64_t{-1})
      .bind(3, paged ? static_cast<int64_t>(offset) : int64_t{0});
  size_t skipped = 0;
  while (out.size() < limit && st.step()) {
    if (!paged && (!title_holds(filter.words, st.text_view(1)) || skipped++ < offset)) continue;
    out.push_back({st.text(0), st.text(1), st.opt_text(2)});
  }
  st.reset();
  return out;
}

std::vector<ScrollName> ScrollLookup::memory_names(size_t limit, size_t offset, const NameFilter& filter) {
  std::map<std::string, const Document*> by;  // later documents of a name replace earlier ones
  for (const auto& d : *memory_) by[scroll_name(d.id)] = &d;
  std::vector<std::pair<const std::string*, const Document*>> kept;
  for (const auto& [name, d] : by)
    if (d->series.starts_with(filter.series) && title_holds(filter.words, d->title))
      kept.emplace_back(&name, d);
  if (filter.by_title)
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second->title < b.second->title; });
  std::vector<ScrollName> out;
  for (size_t i = offset; i < kept.size() && out.size() < limit; ++i)
    out.push_back({*kept[i].first, kept[i].second->title, kept[i].second->epoch});
  return out;
}

std::optional<std::string> ScrollLookup::title_by_name(const std::string& name) {
  if (memory_) {
    const Document* found = nullptr;
    for (const auto& d : *memory_)
      if (scroll_name(d.id) == name) found = &d;
    if (!found) return std::nullopt;
    return found->title;
  }
  if (!reader_) return std::nullopt;
  sql::Stmt& st = reader_->title_by_name;
  st.reset();
  st.bind(1, name);
  std::optional<std::string> out;
  if (st.step()) out = st.text(0);
  st.reset();
  return out;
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
  if (!reader_) return out;
  const auto fetch = static_cast<int64_t>(limit + skip.size());
  for (sql::Stmt* st : {&reader_->series_after, &reader_->series_before}) {
    st->reset();
    st->bind(1, series).bind(2, id).bind(3, fetch);
    take(*st, limit, skip, out);
  }
  return out;
}

std::vector<ScrollLookup::TitleMatch> ScrollLookup::memory_title_matches(
    const std::vector<std::string>& words, size_t limit, const IdSet& skip) {
  std::vector<TitleMatch> out;
  const size_t n = std::min(words.size(), kMaxWords);
  std::vector<std::pair<int64_t, uint64_t>> hits;  // row, words held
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

std::vector<ScrollLookup::TitleMatch> ScrollLookup::title_matches(
    const std::vector<std::string>& words, size_t limit, const IdSet& skip) {
  std::vector<TitleMatch> out;
  const size_t n = std::min(words.size(), kMaxWords);
  if (limit == 0 || n == 0) return out;
  if (memory_) return memory_title_matches(words, limit, skip);
  if (!reader_) return out;

  // The distinct titles holding each word, then the words each title holds.
  std::vector<std::pair<int64_t, uint64_t>> hits;  // title id, word bit
  sql::Stmt& word = reader_->title_word;
  for (size_t k = 0; k < n; ++k) {
    word.reset();
    // One quoted phrase; appended in place (g++ 12 warns falsely on "\"" + std::string&&).
    std::string phrase = "\"";
    phrase += text::replace_all(words[k], "\"", "\"\"");
    phrase += '"';
    word.bind(1, phrase);
    while (word.step()) hits.emplace_back(word.int64(0), uint64_t{1} << k);
  }
  word.reset();
  std::sort(hits.begin(), hits.end());
  std::unordered_map<int64_t, uint64_t> held;  // title id -> words
  std::vector<std::vector<int64_t>> levels(n + 1);  // by number of words held: title ids
  for (size_t i = 0; i < hits.size();) {
    uint64_t mask = 0;
    size_t j = i;
    for (; j < hits.size() && hits[j].first == hits[i].first; ++j) mask |= hits[j].second;
    held.emplace(hits[i].first, mask);
    levels[static_cast<size_t>(std::popcount(mask))].push_back(hits[i].first);
    i = j;
  }

  // Per level, the documents of its titles in row order; no more than the result and the
  // skipped ids together can use.
  const auto keep = static_cast<int64_t>(limit + skip.size());
  sql::Stmt& docs = reader_->title_docs;
  sql::Stmt& by_rowid = reader_->ref_by_rowid;
  for (size_t level = n; level > 0 && out.size() < limit; --level) {
    if (levels[level].empty()) continue;
    std::string ids = "[";
    for (int64_t id : levels[level]) {
      if (ids.size() > 1) ids += ',';
      ids += std::to_string(id);
    }
    ids += ']';
    std::vector<std::pair<int64_t, int64_t>> rows;  // doc row, title id
    docs.reset();
    docs.bind(1, ids).bind(2, keep);
    while (docs.step()) rows.emplace_back(docs.int64(0), docs.int64(1));
    docs.reset();
    for (const auto& [rowid, title] : rows) {
      if (out.size() == limit) break;
      by_rowid.reset();
      by_rowid.bind(1, rowid);
      auto ref = one(by_rowid);
      if (ref && !skip.contains(ref->id)) out.push_back({std::move(*ref), held.at(title)});
    }
  }
  return out;
}

}  // namespace sg::index
