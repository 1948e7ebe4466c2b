// The floor of an ask: the ranking query that the scroll index runs for each question, timed
// alone through SQLite's C interface on an index file the service wrote.
//
//   ask_floor INDEX_FILE QUESTIONS_FILE [--rounds R] [--threads N]
//   ask_floor --cold SCROLL_FOLDER NEW_INDEX_FILE
//
// QUESTIONS_FILE holds one JSON string per line (bench/questions.py). Each question becomes
// the search the service makes of it: trimmed; a farewell is answered before any search and
// is left out; the guide refines it and adds its keywords; the refined query's word tokens,
// then the keywords lower-cased, each once, are OR-ed as quoted phrases; the row limit is
// four times the fetch size of the hint's depth. The statement is the service's own (full-
// text match, bm25 order, the winners' documents joined), on a read-only connection with the
// page cache of one of its readers, and every column of every row is read.
//
// Prints, per round, the median, p99 and worst time per query and the round's time over all
// questions (farewells included, as CPU per ask counts them), then the slowest searches; with
// --threads N instead the searches per second and CPU per search and per question of N threads
// searching at once, each on its own connection, sharing nothing.
//
// --cold is the floor of a cold index: every scroll of the folder (read beforehand, not timed)
// written as only searches need it, its document row and its full-text row in one
// transaction each, into a new file with the index's tables; prints the time of all writes.
#include "index/index_sql.h"

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "guide/guide.h"
#include "pipeline/off_ramp.h"
#include "util/json.h"
#include "util/text.h"
#include "util/words.h"

namespace {

using sg::index::schema::kReaderPragmas;
constexpr const char* kSearchSql = sg::index::schema::kSearch;
constexpr long long kTopkRaw = 120;  // RETRIEVER_TOPK_RAW's default
constexpr long long kMinFetch = 24;
constexpr long long kRowsPerFetch = 4;
constexpr int kColumns = 8;

struct Search {
  std::string question;
  std::string expr;
  long long limit = 0;
  size_t terms = 0;
};

constexpr size_t kSlowest = 5;
constexpr size_t kQuestionShown = 60;

// The service's search of one question, or an empty expression when it makes none.
Search search_of(const sg::Guide& guide, std::string_view raw) {
  const std::string q(sg::text::trim(raw));
  Search s;
  s.question = sg::text::prefix(q, kQuestionShown);
  if (sg::off_ramp::should_exit_gracefully(q)) return s;
  const sg::GuardResult g = guide.guard(q);
  const std::string query(sg::text::trim(g.refined_query.empty() ? q : g.refined_query));
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  for (auto& t : sg::word_tokens(query))
    if (seen.insert(t).second) terms.push_back(std::move(t));
  for (const auto& k : g.hint.keywords) {
    std::string t = sg::text::lower(k);
    if (seen.insert(t).second) terms.push_back(std::move(t));
  }
  for (const auto& t : terms) {
    if (!s.expr.empty()) s.expr += " OR ";
    s.expr += '"' + sg::text::replace_all(t, "\"", "\"\"") + '"';
  }
  s.terms = terms.size();
  const long long fetch = g.hint.depth == "deep" ? kTopkRaw : std::max(kMinFetch, kTopkRaw / 2);
  s.limit = kRowsPerFetch * fetch;
  return s;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
  std::fprintf(stderr, "ask_floor: %s: %s\n", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  std::exit(1);
}

class Reader {
 public:
  explicit Reader(const std::string& path) {
    check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr),
          db_, "open");
    // Several readers opening the file at once may briefly wait for each other's recovery.
    sqlite3_busy_timeout(db_, 10000);
    check(sqlite3_exec(db_, kReaderPragmas, nullptr, nullptr, nullptr), db_, "pragmas");
    check(sqlite3_prepare_v3(db_, kSearchSql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr), db_,
          "prepare");
  }
  ~Reader() {
    sqlite3_finalize(st_);
    sqlite3_close(db_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Runs one search to its last row, reading every column; returns the rows.
  size_t run(const Search& s) {
    sqlite3_reset(st_);
    sqlite3_bind_text(st_, 1, s.expr.data(), static_cast<int>(s.expr.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st_, 2, s.limit);
    size_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(st_)) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < kColumns; ++c) {
        if (sqlite3_column_type(st_, c) == SQLITE_TEXT) {
          sqlite3_column_text(st_, c);
          sqlite3_column_bytes(st_, c);
        } else {
          sqlite3_column_double(st_, c);
        }
      }
    }
    check(rc, db_, "step");
    sqlite3_reset(st_);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

using sg::index::schema::kDocsSchema;
using sg::index::schema::kInsertDoc;
using sg::index::schema::kInsertFts;
constexpr std::string_view kSeriesPrefix = "RIVO_";

struct Scroll {
  std::string id, title, series, text;
};

// The first line's words without its heading marks, and the series of the file's name, as the
// loader reads them from the generated scrolls.
Scroll read_scroll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  Scroll s;
  s.id = p.string();
  s.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::string_view first(s.text.data(), std::min(s.text.find('\n'), s.text.size()));
  first = sg::text::trim(first);
  while (!first.empty() && first.front() == '#') first.remove_prefix(1);
  s.title = std::string(sg::text::trim(first));
  const std::string name = p.filename().string();
  if (name.rfind(kSeriesPrefix, 0) == 0) {
    size_t end = kSeriesPrefix.size();
    while (end < name.size() && name[end] >= 'A' && name[end] <= 'Z') ++end;
    s.series = name.substr(0, end);
  }
  return s;
}

int cold_floor(const std::string& folder, const std::string& path) {
  std::vector<Scroll> scrolls;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (e.is_regular_file() && e.path().extension() == ".md") scrolls.push_back(read_scroll(e.path()));
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  check(sqlite3_exec(db, kDocsSchema, nullptr, nullptr, nullptr), db, "schema");
  sqlite3_stmt* doc = nullptr;
  sqlite3_stmt* fts = nullptr;
  check(sqlite3_prepare_v2(db, kInsertDoc, -1, &doc, nullptr), db, "prepare");
  check(sqlite3_prepare_v2(db, kInsertFts, -1, &fts, nullptr), db, "prepare");
  auto text = [](sqlite3_stmt* st, int i, const std::string& v) {
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  };
  const auto t0 = Clock::now();
  for (const auto& s : scrolls) {
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_reset(doc);
    text(doc, 1, s.id);
    text(doc, 2, s.title);
    text(doc, 3, s.series);
    sqlite3_bind_double(doc, 4, 1.0);
    sqlite3_bind_null(doc, 5);
    sqlite3_bind_text(doc, 6, "[]", -1, SQLITE_STATIC);
    text(doc, 7, s.text);
    check(sqlite3_step(doc), db, "insert");
    sqlite3_reset(fts);
    sqlite3_bind_int64(fts, 1, sqlite3_last_insert_rowid(db));
    text(fts, 2, s.id);
    text(fts, 3, s.title);
    text(fts, 4, s.series);
    text(fts, 5, s.text);
    check(sqlite3_step(fts), db, "insert");
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  }
  const double ms = ms_since(t0);
  sqlite3_finalize(doc);
  sqlite3_finalize(fts);
  sqlite3_close(db);
  std::printf("cold floor: %zu scrolls, documents and full-text rows, one commit each: %.2f s\n",
              scrolls.size(), ms / 1000.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--cold") == 0) return cold_floor(argv[2], argv[3]);
  if (argc < 3) {
    std::fprintf(stderr, "usage: ask_floor INDEX_FILE QUESTIONS_FILE [--rounds R] [--threads N]\n");
    return 2;
  }
  const std::string index = argv[1];
  int rounds = 3;
  int threads = 1;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::max(1, std::atoi(argv[i + 1]));
  }

  const sg::Guide guide;
  std::vector<Search> searches;
  size_t questions = 0;
  std::ifstream in(argv[2]);
  for (std::string line; std::getline(in, line);) {
    if (sg::text::trim(line).empty()) continue;
    ++questions;
    Search s = search_of(guide, sg::Json::parse(line).get<std::string>());
    if (!s.expr.empty()) searches.push_back(std::move(s));
  }
  std::printf("%zu questions, %zu searches (farewells and questions without words make none)\n",
              questions, searches.size());

  if (threads == 1) {
    Reader r(index);
    size_t empty = 0;
    std::vector<double> ms;
    for (int round = 1; round <= rounds; ++round) {
      ms.clear();
      empty = 0;
      for (const auto& s : searches) {
        const auto t0 = Clock::now();
        if (r.run(s) == 0) ++empty;
        ms.push_back(ms_since(t0));
      }
      double total = 0.0;
      for (double m : ms) total += m;
      std::printf("one at a time, round %d: median %.2f ms, p99 %.2f ms, max %.2f ms, "
                  "%.2f ms per question (%zu searches found nothing)\n",
                  round, percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0),
                  total / static_cast<double>(questions), empty);
    }
    // Where the tail comes from: the last round's slowest searches.
    std::vector<size_t> order(ms.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ms[a] > ms[b]; });
    for (size_t i = 0; i < order.size() && i < kSlowest; ++i) {
      const Search& s = searches[order[i]];
      std::printf("  %8.2f ms  %3zu terms, limit %lld: %s\n", ms[order[i]], s.terms, s.limit,
                  s.question.c_str());
    }
  }

  if (threads > 1) {
    std::vector<std::vector<double>> per(static_cast<size_t>(threads));
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        Reader r(index);
        for (int round = 0; round < rounds; ++round) {
          for (size_t i = static_cast<size_t>(t); i < searches.size(); i += static_cast<size_t>(threads)) {
            const auto q0 = Clock::now();
            r.run(searches[i]);
            per[static_cast<size_t>(t)].push_back(ms_since(q0));
          }
        }
      });
    }
    for (auto& th : pool) th.join();
    const double wall = ms_since(t0) / 1000.0;
    const double cpu = cpu_seconds() - c0;
    std::vector<double> all;
    for (const auto& v : per) all.insert(all.end(), v.begin(), v.end());
    std::printf("%d threads, %d rounds: %.1f searches/s, CPU %.2f ms per search, %.2f ms per "
                "question, median %.2f ms, p99 %.2f ms\n",
                threads, rounds, static_cast<double>(all.size()) / wall,
                1000.0 * cpu / static_cast<double>(all.size()),
                1000.0 * cpu / static_cast<double>(questions * static_cast<size_t>(rounds)),
                percentile(all, 0.5), percentile(all, 0.99));
  }
  return 0;
}
