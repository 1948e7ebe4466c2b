// The conversation weaver's share of one ask, as the enrichment stage calls it: reading a
// 5-turn history (from the cache, or from the store when nothing is cached), the flow analysis
// and the weaving; the flow analysis alone, on a history handed out by the weaver (its turns'
// terms worked out) and on a plain copy of it; and the save at the end of an ask.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "enrich/conversation_weaver.h"

namespace {

std::string answer_text() {
  std::string a = "Traveler, the pond keeps its stillness the way a vow keeps its shape. ";
  while (a.size() < 1500)
    a += "Patience is the measure of seasons; the flame that waits beside the seven reeds learns "
         "what the fenwarden knew about rivers and the slow spiral of the leaf. 🌊 ";
  return a;
}

struct Store {
  std::string dir;
  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sg-conv-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
  }
  ~Store() { std::filesystem::remove_all(dir); }
};

sg::ConversationWeaver make(const Store& s, std::size_t cached) {
  sg::ConversationConfig cfg;
  cfg.db_path = s.dir + "/conversation_context.db";
  cfg.max_cached_travelers = cached;
  return sg::ConversationWeaver(cfg);
}

void fill(sg::ConversationWeaver& w) {
  const std::string a = answer_text();
  for (int i = 0; i < 5; ++i)
    w.save_conversation("tid-1", "What does the vow of the pond teach about patience " + std::to_string(i), a,
                        sg::Json{{"intent", "seek_understanding"}, {"harmony_score", 0.8}});
}

void run_stage(benchmark::State& state, std::size_t cached) {
  Store s;
  auto w = make(s, cached);
  fill(w);
  const std::string q = "And how does the vow of the pond speak of patience in winter?";
  for (auto _ : state) {
    sg::SharedHistory h = w.shared_conversation_history("tid-1");
    sg::Json flow = w.analyze_remembered_flow(q, *h);
    std::string woven = w.enhance_query_with_context(q, flow);
    benchmark::DoNotOptimize(woven);
  }
}

void BM_WeaverStageCachedHistory(benchmark::State& state) { run_stage(state, 10000); }
void BM_WeaverStageStoredHistory(benchmark::State& state) { run_stage(state, 0); }

void BM_FlowAnalysisFiveTurns(benchmark::State& state) {
  Store s;
  auto w = make(s, 10000);
  fill(w);
  sg::History h = w.get_conversation_history("tid-1");
  const std::string q = "And how does the vow of the pond speak of patience in winter?";
  for (auto _ : state) benchmark::DoNotOptimize(w.analyze_conversation_flow(q, h));
}

void BM_RememberedFlowAnalysisFiveTurns(benchmark::State& state) {
  Store s;
  auto w = make(s, 10000);
  fill(w);
  sg::SharedHistory h = w.shared_conversation_history("tid-1");
  const std::string q = "And how does the vow of the pond speak of patience in winter?";
  for (auto _ : state) benchmark::DoNotOptimize(w.analyze_remembered_flow(q, *h));
}

void BM_SaveConversation(benchmark::State& state) {
  Store s;
  auto w = make(s, 10000);
  const std::string a = answer_text();
  for (auto _ : state)
    w.save_conversation("tid-1", "What does the vow of the pond teach?", a,
                        sg::Json{{"intent", "seek_understanding"}, {"harmony_score", 0.8}});
}

BENCHMARK(BM_WeaverStageCachedHistory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WeaverStageStoredHistory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlowAnalysisFiveTurns)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RememberedFlowAnalysisFiveTurns)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveConversation)->Unit(benchmark::kMicrosecond);

}  // namespace
