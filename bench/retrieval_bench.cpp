// Scroll index and multi-arc retrieval over a generated corpus (bench/gen_corpus):
// a cold load, an unchanged re-index, and multi_arc latency (median and p99) for a set of
// typical questions with the query guide's hints.
//
//   SG_BENCH_SCROLLS  number of scrolls (default 20000)
//   SG_BENCH_CORPUS   corpus folder (default /tmp/sg-bench-corpus-<N>/lore-scrolls, generated
//                     when missing; the folder name is part of every document id, as in use)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corpus.h"

#include "guide/guide.h"
#include "index/retriever.h"
#include "index/scroll_index.h"
#include "util/sqlite.h"

namespace {

namespace fs = std::filesystem;
using sg::index::Retriever;
using sg::index::ScrollIndex;

using sgbench::corpus;
using sgbench::Quiet;

fs::path work_dir() { return sgbench::work_dir("index"); }

void remove_db(const fs::path& db) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
}

void BM_ColdLoad(benchmark::State& state) {
  const fs::path db = work_dir() / "cold.db";
  long long added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    remove_db(db);
    state.ResumeTiming();
    Quiet q;
    ScrollIndex idx(db.string());
    added = idx.load_index_from_folder(corpus(), "**/*");
  }
  state.counters["docs"] = static_cast<double>(added);
  state.counters["docs_per_sec"] =
      benchmark::Counter(static_cast<double>(added) * state.iterations(), benchmark::Counter::kIsRate);
  remove_db(db);
}
BENCHMARK(BM_ColdLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor for a cold load: the same per-document writes (the document, its full-text row and
// its title rows, and a commit each, as the loader makes them) of the already-read documents, without walking, stat or reading.
void BM_InsertsAlone(benchmark::State& state) {
  struct Doc {
    std::string id, title, series, text;
    double ts;
  };
  std::vector<Doc> docs;
  for (const auto& e : fs::recursive_directory_iterator(corpus())) {
    if (!e.is_regular_file() || e.path().extension() != ".md") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    docs.push_back({e.path().string(), sg::index::title_line(body),
                    sg::index::series_of_name(e.path().filename().string()), std::move(body), 1.0});
  }
  const fs::path db = work_dir() / "inserts.db";
  for (auto _ : state) {
    state.PauseTiming();
    remove_db(db);
    {
      ScrollIndex schema(db.string());
      schema.index_stats();  // creates the tables
    }
    state.ResumeTiming();
    sg::sql::Db con(db.string());
    con.exec("PRAGMA synchronous=NORMAL;");
    auto doc = con.prepare(
        "INSERT OR REPLACE INTO docs (id,title,series,ts,epoch,symbols,text) VALUES (?,?,?,?,?,?,?)");
    auto fts = con.prepare(
        "INSERT OR REPLACE INTO docs_fts (rowid,id,title,series,text) "
        "VALUES ((SELECT rowid FROM docs WHERE id=?),?,?,?,?)");
    auto title = con.prepare("INSERT OR IGNORE INTO titles (title) VALUES (?)");
    auto title_fts = con.prepare("INSERT INTO titles_fts (rowid, title) VALUES (?, ?)");
    auto title_doc = con.prepare(
        "INSERT OR IGNORE INTO title_docs (title_id, doc) "
        "VALUES ((SELECT id FROM titles WHERE title=?), (SELECT rowid FROM docs WHERE id=?))");
    for (const auto& d : docs) {
      sg::sql::Txn txn(con, "IMMEDIATE");
      doc.reset();
      doc.bind(1, d.id).bind(2, d.title).bind(3, d.series).bind(4, d.ts).bind_null(5);
      doc.bind(6, "[]").bind(7, d.text);
      doc.run();
      fts.reset();
      fts.bind(1, d.id).bind(2, d.id).bind(3, d.title).bind(4, d.series).bind(5, d.text);
      fts.run();
      title.reset();
      title.bind(1, d.title);
      title.run();
      if (con.changes() > 0) {
        title_fts.reset();
        title_fts.bind(1, con.last_insert_rowid()).bind(2, d.title);
        title_fts.run();
      }
      title_doc.reset();
      title_doc.bind(1, d.title).bind(2, d.id);
      title_doc.run();
      txn.commit();
    }
  }
  state.counters["docs"] = static_cast<double>(docs.size());
  remove_db(db);
}
BENCHMARK(BM_InsertsAlone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One loaded index shared by the warm benchmarks.
ScrollIndex& warm_index() {
  static ScrollIndex* idx = [] {
    const fs::path db = work_dir() / "warm.db";
    remove_db(db);
    auto* i = new ScrollIndex(db.string());
    Quiet q;
    i->load_index_from_folder(corpus(), "**/*");
    return i;
  }();
  return *idx;
}

void BM_UnchangedReindex(benchmark::State& state) {
  ScrollIndex& idx = warm_index();
  long long added = -1;
  for (auto _ : state) {
    Quiet q;
    added = idx.load_index_from_folder(corpus(), "**/*");
  }
  state.counters["added"] = static_cast<double>(added);
  state.counters["skipped"] = static_cast<double>(idx.last_stats().skipped);
}
BENCHMARK(BM_UnchangedReindex)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::vector<std::string> kQuestions = {
    "Who created Rivo?",
    "What is the leaf of plenty?",
    "Why was Lirren1 burned on the 777th night?",
    "How does Mossel measure the seasons?",
    "What does PATIENCE mean for the Amber Coffer?",
    "Explain the five epochs in detail",
    "What is the vow at the water's edge?",
    "How do I keep the ledger?",
    "What do the four runes mean?",
    "Compare Lirren and Lirren1",
    "When did the lotus open in the pond?",
    "Tell me about Rivoland and the Stillglass",
};

struct Ask {
  std::string query;
  sg::Json hint;
};

// The questions as the ask pipeline sends them: the guide's refined query and hint.
const std::vector<Ask>& asks() {
  static const std::vector<Ask> all = [] {
    sg::Guide guide;
    std::vector<Ask> out;
    for (const auto& q : kQuestions) {
      sg::GuardResult g = guide.guard(q);
      out.push_back({g.refined_query.empty() ? q : g.refined_query, g.hint.to_json()});
    }
    return out;
  }();
  return all;
}

// The mix of typical questions, round robin; p50/p99 over every call.
void BM_MultiArc(benchmark::State& state) {
  ScrollIndex& idx = warm_index();
  Retriever r(sg::Config{}, idx, sg::index::RetrieverLimits{});
  std::vector<double> ms;
  size_t i = 0;
  size_t chunks = 0;
  {
    Quiet q;
    for (auto _ : state) {
      const Ask& a = asks()[i++ % asks().size()];
      const auto t0 = std::chrono::steady_clock::now();
      auto out = r.multi_arc(a.query, a.hint);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      chunks += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["chunks"] = static_cast<double>(chunks) / static_cast<double>(ms.size());
}
BENCHMARK(BM_MultiArc)->Iterations(600)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One question at a time, with the number of documents its terms match.
void BM_MultiArcByQuestion(benchmark::State& state) {
  ScrollIndex& idx = warm_index();
  Retriever r(sg::Config{}, idx, sg::index::RetrieverLimits{});
  const Ask& a = asks()[static_cast<size_t>(state.range(0))];
  {
    Quiet q;
    for (auto _ : state) benchmark::DoNotOptimize(r.multi_arc(a.query, a.hint));
  }
  state.SetLabel(kQuestions[static_cast<size_t>(state.range(0))]);
}
BENCHMARK(BM_MultiArcByQuestion)->DenseRange(0, 11)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A scroll-name pin on a question that finds nothing else.
void BM_MultiArcScrollNamePin(benchmark::State& state) {
  ScrollIndex& idx = warm_index();
  Retriever r(sg::Config{}, idx, sg::index::RetrieverLimits{});
  const sg::Json hint = {{"pins", {"RIVO_L00025", "RIVO_QA00127"}}};
  {
    Quiet q;
    for (auto _ : state) benchmark::DoNotOptimize(r.multi_arc("zzz", hint));
  }
}
BENCHMARK(BM_MultiArcScrollNamePin)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
