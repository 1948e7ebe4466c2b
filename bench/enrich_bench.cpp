// Enrichment analyses and the scroll connector over a generated corpus (bench/gen_corpus):
// extract_temporal_context and analyze_symbol_patterns on 48 retrieved chunks of up to 800
// characters (as retrieval returns them, and a synthetic set with symbols in every chunk), and
// find_connections on the retrieval results of typical questions (median and p99).
//
//   SG_BENCH_SCROLLS  number of scrolls (default 20000)
//   SG_BENCH_CORPUS   corpus folder (default /tmp/sg-bench-corpus-<N>/lore-scrolls, generated
//                     when missing)
//   SG_BENCH_INDEX    an index file to keep between runs: loaded from the corpus when missing,
//                     used as it is otherwise (default: a fresh load into a scratch file)
//   SG_BENCH_DUMP     when set, BM_FindConnections first prints every output of the analyses
//                     and the connector to standard error, to compare two builds
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corpus.h"

#include "enrich/scroll_connector.h"
#include "enrich/symbol_resonance.h"
#include "enrich/temporal_context.h"
#include "guide/guide.h"
#include "index/retriever.h"
#include "index/scroll_index.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using sg::Json;

using sgbench::corpus;
using sgbench::Quiet;

fs::path work_dir() { return sgbench::work_dir("enrich"); }

sg::index::ScrollIndex& loaded_index() {
  static sg::index::ScrollIndex* idx = [] {
    const char* kept = std::getenv("SG_BENCH_INDEX");
    const fs::path db = kept ? fs::path(kept) : work_dir() / "index.db";
    const bool reuse = kept && fs::exists(db);
    if (!reuse)
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    auto* i = new sg::index::ScrollIndex(db.string());
    Quiet q;
    if (!reuse) i->load_index_from_folder(corpus(), "**/*");
    return i;
  }();
  return *idx;
}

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
    "When did the lotus open in the pond?",
};

// The retrieval results of the questions, as the ask pipeline holds them.
const std::vector<Json>& retrieved() {
  static const std::vector<Json> all = [] {
    sg::Guide guide;
    sg::index::Retriever r(sg::Config{}, loaded_index(), sg::index::RetrieverLimits{});
    std::vector<Json> out;
    Quiet q;
    for (const auto& question : kQuestions) {
      sg::GuardResult g = guide.guard(question);
      Json chunks = Json::array();
      for (const auto& c : r.multi_arc(g.refined_query.empty() ? question : g.refined_query, g.hint))
        chunks.push_back(c.to_json());
      out.push_back(std::move(chunks));
    }
    return out;
  }();
  return all;
}

// 48 chunks of 800 characters, each holding symbols and epoch words.
const Json& dense_chunks() {
  static const Json chunks = [] {
    Json out = Json::array();
    const std::string line =
        "The ceremony by the pond in E4 kept the vow of PATIENCE 🌊 and the still leaf 🍃. ";
    for (int i = 0; i < 48; ++i) {
      std::string text;
      while (sg::text::length(text) + sg::text::length(line) <= 800) text += line;
      text += "🪞 🌊 🍃 🌀";
      out.push_back(Json{{"doc_id", "RIVO_L" + std::to_string(i) + ".md"}, {"text", text}});
    }
    return out;
  }();
  return chunks;
}

// The index load and the retrieval run once, before the timed loop.
template <class Fn>
void over_retrieved(benchmark::State& state, Fn&& fn) {
  retrieved();
  size_t i = 0;
  size_t chunks = 0;
  for (auto _ : state) {
    const Json& c = retrieved()[i++ % retrieved().size()];
    chunks += c.size();
    benchmark::DoNotOptimize(fn(c));
  }
  state.counters["chunks"] = static_cast<double>(chunks) / static_cast<double>(state.iterations());
}

const sg::enrich::TemporalContext& temporal() {
  static sg::enrich::TemporalContext tc{{(work_dir() / "temporal.db").string()}};
  return tc;
}

const sg::enrich::SymbolResonance& symbols() {
  static sg::enrich::SymbolResonance sr{{(work_dir() / "symbols.db").string(), 5, ""}};
  return sr;
}

void BM_TemporalRetrieved(benchmark::State& state) {
  over_retrieved(state, [](const Json& c) {
    return temporal().extract_temporal_context("What happened in the ceremony of E4?", c);
  });
}
BENCHMARK(BM_TemporalRetrieved)->Unit(benchmark::kMicrosecond);

void BM_TemporalDense(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        temporal().extract_temporal_context("What happened in the ceremony?", dense_chunks()));
}
BENCHMARK(BM_TemporalDense)->Unit(benchmark::kMicrosecond);

void BM_SymbolsRetrieved(benchmark::State& state) {
  over_retrieved(state, [](const Json& c) { return symbols().analyze_symbol_patterns(c); });
}
BENCHMARK(BM_SymbolsRetrieved)->Unit(benchmark::kMicrosecond);

void BM_SymbolsDense(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(symbols().analyze_symbol_patterns(dense_chunks()));
}
BENCHMARK(BM_SymbolsDense)->Unit(benchmark::kMicrosecond);

// Every output the benchmarks compute, one JSON line each, for comparing two builds.
void dump_outputs(const sg::enrich::ScrollConnector& connector) {
  const char* question = "What happened in the ceremony of E4?";
  for (const auto& c : retrieved()) std::cerr << connector.find_connections(c).dump() << "\n";
  for (const auto& c : retrieved())
    std::cerr << temporal().extract_temporal_context(question, c).dump() << "\n";
  std::cerr << temporal().extract_temporal_context(question, dense_chunks()).dump() << "\n";
  for (const auto& c : retrieved()) std::cerr << symbols().analyze_symbol_patterns(c).dump() << "\n";
  std::cerr << symbols().analyze_symbol_patterns(dense_chunks()).dump() << "\n";
}

// The questions round robin on the 20,000-scroll index; p50/p99 over every call.
void BM_FindConnections(benchmark::State& state) {
  sg::enrich::ScrollConnector connector(loaded_index());
  retrieved();
  if (std::getenv("SG_BENCH_DUMP")) dump_outputs(connector);
  std::vector<double> ms;
  size_t i = 0;
  size_t found = 0;
  for (auto _ : state) {
    const Json& c = retrieved()[i++ % retrieved().size()];
    const auto t0 = std::chrono::steady_clock::now();
    Json out = connector.find_connections(c);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    found += out.size();
    benchmark::DoNotOptimize(out);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["suggestions"] = static_cast<double>(found) / static_cast<double>(ms.size());
}
BENCHMARK(BM_FindConnections)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
