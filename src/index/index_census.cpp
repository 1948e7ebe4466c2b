/*
 * Counts documents, and documents per series, for the status routes. In memory mode both come
 * straight from the index. In full-text mode they go through read(), which lazily opens a census
 * connection with prepared statements, runs a count under the census mutex and, on any exception,
 * drops the connection and returns a fallback. order_arcs merges the empty series into one arc and
 * sorts the counts for the report.
 */
#include "index/index_census.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "index/index_readers.h"
#include "util/sqlite.h"

namespace sg::index {

namespace {

constexpr const char* kCountSeries = "SELECT series, count(*) FROM docs GROUP BY series";

}  // namespace

// The census connection with its statements, prepared once.
struct IndexCensus::Reader {
  explicit Reader(const std::string& path)
      : db(path), count_docs(db.prepare(kCountDocs)), count_series(db.prepare(kCountSeries)) {}
  sql::Db db;
  sql::Stmt count_docs;
  sql::Stmt count_series;
};

IndexCensus::IndexCensus(ScrollIndex& index) : index_(index) {}
IndexCensus::~IndexCensus() = default;

template <class T, class Fn>
T IndexCensus::read(T fallback, Fn&& fn) {
  std::lock_guard<std::mutex> g(mu_);
  try {
    if (!reader_) {
      // A reader must not create the index file: the index's own connection does, with its
      // schema and journal mode.
      std::error_code ec;
      // No file yet: answer the fallback and try to open again on the next call.
      if (!std::filesystem::is_regular_file(index_.db_path(), ec)) return fallback;
      reader_ = std::make_unique<Reader>(index_.db_path());
    }
    // Runs under mu_, so the two statements are never stepped by two threads at once.
    return fn(*reader_);
  } catch (const std::exception&) {
    reader_.reset();  // e.g. the tables are not there yet: open afresh next time
    return fallback;
  }
}

long long IndexCensus::docs() {
  if (!index_.fts()) return static_cast<long long>(index_.memory_size());
  return read<long long>(0, [](Reader& r) {
    // Resets the statement on every exit, including a throw, so the next call starts from the
    // first row.
    struct Rewind {
      sql::Stmt& st;
      ~Rewind() { st.reset(); }  // ends the read transaction at once
    } rewind{r.count_docs};
    // A count with no row reads as 0.
    return r.count_docs.step() ? static_cast<long long>(r.count_docs.int64(0)) : 0LL;
  });
}

ArcCounts IndexCensus::arcs() {
  std::vector<std::pair<std::string, long long>> counts;
  if (!index_.fts()) {
    std::map<std::string, long long> by_series;
    for (const Document& d : *index_.memory_snapshot()) ++by_series[d.series];
    counts.assign(by_series.begin(), by_series.end());
    return order_arcs(counts);
  }
  counts = read<decltype(counts)>({}, [](Reader& r) {
    struct Rewind {
      sql::Stmt& st;
      ~Rewind() { st.reset(); }
    } rewind{r.count_series};
    std::vector<std::pair<std::string, long long>> out;
    while (r.count_series.step()) {
      out.emplace_back(r.count_series.text(0), static_cast<long long>(r.count_series.int64(1)));
    }
    return out;
  });
  return order_arcs(counts);
}

ArcCounts order_arcs(const std::vector<std::pair<std::string, long long>>& counts) {
  std::map<std::string, long long> merged;
  // Empty series add into kNoSeriesArc; a series literally named that adds into the same count.
  for (const auto& [series, n] : counts) merged[series.empty() ? kNoSeriesArc : series] += n;
  ArcCounts out(merged.begin(), merged.end());  // by name already
  // The map already orders by name, and a stable sort keeps that order among ties: {b:3, a:3, c:5}
  // becomes c, a, b.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

}  // namespace sg::index
