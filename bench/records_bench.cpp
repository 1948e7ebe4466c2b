// The records of one ask: run ledger log, learning journal commit, and the traveler memory
// update (a freshly constructed Memory, as the pipeline does per question), on a real file in
// the write-ahead journal. Reports the median and p99 of one ask's records in microseconds.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "records/learning.h"
#include "records/ledger.h"
#include "records/memory.h"

namespace {

// A run context of the size the pipeline hands over: 48 retrieval chunks of ~600 characters.
sg::Json make_ctx(const std::string& tid) {
  // Each chunk's id counts up from 10, so i = 0 gives "RIVO_L010" and i = 47 gives "RIVO_L057"; 48
  // chunks of 600 characters give about 29 KB of chunk text in the context.
  sg::Json retrieval = sg::Json::array();
  for (int i = 0; i < 48; ++i) {
    retrieval.push_back(sg::Json{{"doc_id", "RIVO_L0" + std::to_string(10 + i)},
                                 {"span", sg::Json::array({0, 600})},
                                 {"ts", 1.7e9},
                                 {"epoch", nullptr},
                                 {"score", 0.5},
                                 {"symbols", sg::Json::array({"🌊"})},
                                 {"text", std::string(600, 'w')}});
  }
  sg::Json ctx = sg::Json::object();
  ctx["user"] = sg::Json{{"id", tid}, {"token", "x:@bench"}, {"profile", sg::Json::object()}};
  ctx["query"] = "How does the Lotus compare with the Pond?";
  ctx["intent"] = "compare";
  ctx["refined_query"] = "How does the Lotus compare vs the Pond?";
  ctx["retrieval"] = std::move(retrieval);
  ctx["draft"] = sg::Json{{"text", std::string(1200, 'd')}, {"trace", sg::Json::object()}};
  ctx["harmony"] = 0.72;
  ctx["final"] = sg::Json{{"novice", std::string(300, 'n')},
                          {"sage", std::string(700, 's')},
                          {"guiding_question", "What stirs beneath the still water?"},
                          {"sources", sg::Json::array({"RIVO_L025", "RIVO_QA127"})}};
  ctx["metrics"] = nullptr;
  ctx["enhanced_modules"] = sg::Json::object();
  ctx["provenance"] = sg::Json::array({"RIVO_L025"});
  return ctx;
}

// Takes the samples by value, so sorting leaves the caller's vector in order; needs at least one
// sample.
double percentile(std::vector<double> xs, double p) {
  std::sort(xs.begin(), xs.end());
  // Nearest rank after rounding: with 2000 samples, p = 0.99 gives 0.99 * 1999 + 0.5 = 1979.51, so
  // index 1979, and p = 0.5 gives index 1000.
  size_t idx = static_cast<size_t>(p * static_cast<double>(xs.size() - 1) + 0.5);
  // The clamp keeps p values above 1 inside the vector.
  return xs[std::min(idx, xs.size() - 1)];
}

void BM_OneAskRecords(benchmark::State& state) {
  // mkdtemp replaces the trailing XXXXXX in place through dir.data(), so dir then names the
  // created folder.
  std::string dir = (std::filesystem::temp_directory_path() / "sg-records-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string db = dir + "/stillglass-v4.db";
  std::vector<double> us;
  {
    sg::EnhancedConfig cfg;
    sg::Ledger ledger(cfg, db);      // held for the process, as at start-up
    sg::Learning learning(cfg, db);
    // A temporary Memory resolves the bench token to the traveler id that the context and every
    // update use.
    const std::string tid = sg::Memory(db).resolve_user("x:@bench").id;
    const sg::Json ctx = make_ctx(tid);
    const std::string question = ctx["query"];
    const std::string sage = ctx["final"]["sage"];

    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      // Memory is constructed inside the timed span on each iteration, so its set-up cost counts
      // toward each ask.
      sg::Memory(db).update_after_run(tid, question, sage, 0.72);
      // The run id returned by the ledger is the one the journal commit is tied to, so log must
      // run before commit.
      int64_t run_id = ledger.log(ctx);
      learning.commit(ctx, run_id);
      auto t1 = std::chrono::steady_clock::now();
      // Each iteration is timed by hand as well, because the framework reports means, and the
      // median and p99 need every sample.
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  std::filesystem::remove_all(dir);
  state.counters["median_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}
// A fixed 2000 iterations leaves 20 samples above the p99 rank.
BENCHMARK(BM_OneAskRecords)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// Each part alone, to see where one ask's time goes.
enum Part { kLedger, kLearning, kMemoryWithConstruction, kMemoryUpdateOnly };

void BM_RecordsPart(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "sg-records-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string db = dir + "/stillglass-v4.db";
  std::vector<double> us;
  {
    sg::EnhancedConfig cfg;
    sg::Ledger ledger(cfg, db);
    sg::Learning learning(cfg, db);
    // A long-lived Memory, used only by the update-only part, to separate construction cost from
    // update cost.
    sg::Memory memory(db);
    const std::string tid = memory.resolve_user("x:@bench").id;
    const sg::Json ctx = make_ctx(tid);
    const std::string question = ctx["query"];
    const std::string sage = ctx["final"]["sage"];
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      switch (state.range(0)) {
        case kLedger: ledger.log(ctx); break;
        // A fixed run id of 1, since this part runs no ledger log that could supply one.
        case kLearning: learning.commit(ctx, 1); break;
        case kMemoryWithConstruction: sg::Memory(db).update_after_run(tid, question, sage, 0.7); break;
        // The default case serves kMemoryUpdateOnly, the last value of Part.
        default: memory.update_after_run(tid, question, sage, 0.7);
      }
      auto t1 = std::chrono::steady_clock::now();
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  std::filesystem::remove_all(dir);
  state.counters["median_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}
// DenseRange registers one run for each Part from kLedger to kMemoryUpdateOnly, that is part
// values 0 to 3.
BENCHMARK(BM_RecordsPart)
    ->ArgName("part")
    ->DenseRange(kLedger, kMemoryUpdateOnly)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
