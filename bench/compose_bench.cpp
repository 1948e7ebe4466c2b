// Composition stages on realistic input: 48 retrieval chunks of 800 characters of lore prose,
// the draft woven from them, its distillation and the rendered reflection.
#include <string>

#include <benchmark/benchmark.h>

#include "compose/lucidity.h"
#include "compose/renderer.h"
#include "compose/resonance.h"
#include "compose/synthesis.h"
#include "util/text.h"

namespace {

// Prose is cut from these eight sentences in turn; prose() hard-codes 8 as the modulus, so adding
// or removing a sentence means changing it there too. The curly quotes are multi-byte in UTF-8, so
// byte and code-point lengths differ.
const char* const kSentences[] = {
    "The still pond keeps the memory of every traveler who paused beside it at dusk. ",
    "In the third epoch the keepers learned that a vow binds the water within. ",
    "Lirren, the Leaf of Plenty, grows only where patience is kept rather than spent. ",
    "Mossel guards the threshold where the lantern light thins into a self-made quiet. ",
    "\u201CEvery ripple returns to the centre,\u201D the ledger says, \u201Conce the wind is gone.\u201D ",
    "On 2024-04-20 the Stillglass answered a question no one had yet learned to ask. ",
    "Some say the golden tree is the same story told from the other bank of the river. ",
    "Rune 7 was carved so that the seasons could be measured without counting them. ",
};

// Lore prose of exactly `chars` code points, varied by `seed`.
std::string prose(size_t seed, size_t chars) {
  std::string out;
  // Appends whole sentences, starting at sentence seed % 8, until the code-point count reaches
  // chars, then prefix trims the overshoot. For example, seed 3 starts with the Mossel sentence.
  for (size_t i = seed; sg::text::length(out) < chars; ++i) out += kSentences[i % 8];
  return sg::text::prefix(out, chars);
}

// Builds n candidates shaped like retrieval output, with ids RIVO_L100, RIVO_L101 and so on. Chunk
// i starts at sentence i % 8, so neighbouring chunks differ, and the span [0, 800] matches the 800
// code points of text.
sg::Json chunks(size_t n) {
  sg::Json list = sg::Json::array();
  for (size_t i = 0; i < n; ++i) {
    std::string id = "/srv/stillglass/lore-scrolls/RIVO_L" + std::to_string(100 + i) + ".md";
    list.push_back(sg::Json{{"doc_id", id},
                            {"span", sg::Json::array({0, 800})},
                            {"ts", 1.7e9},
                            {"epoch", nullptr},
                            {"score", 0.8},
                            {"symbols", sg::Json::array()},
                            {"text", prose(i, 800)}});
  }
  return list;
}

// The hint that score receives; its preferred series RIVO_L matches every chunk id built above.
const sg::Json kHint = sg::Json{{"keywords", sg::Json::array({"lirren", "leaf of plenty", "patience"})},
                                {"prefer_series", sg::Json::array({"RIVO_L"})},
                                {"depth", "normal"}};

// Members initialize in declaration order: config before the three stages that take it, cands
// before weave, and woven before distill. Moving a field above what it reads would use it
// uninitialized.
struct Fixture {
  sg::EnhancedConfig config;
  sg::Json cands = chunks(48);
  sg::Synthesis synth{config};
  sg::Resonance res{config};
  sg::Lucidity lucidity{config};
  sg::Draft woven = synth.weave(cands);
  sg::LucidityOut distilled = lucidity.distill(woven.text);
  sg::Json ctx = sg::Json{
      {"user", sg::Json{{"id", "t1"}, {"token", "tok"}, {"profile", sg::Json::object()}}},
      {"query", "What does the still pond remember of the Leaf of Plenty?"},
      {"intent", "define"},
      {"refined_query", "still pond leaf of plenty"},
      {"retrieval", cands}};
};

// Built once, on first use, so weaving and distilling the inputs never falls inside a timed loop
// and every benchmark shares the same inputs.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_Weave48(benchmark::State& state) {
  const Fixture& f = fixture();
  // The fixture is const, so each iteration repeats the same call on unchanged input.
  for (auto _ : state) benchmark::DoNotOptimize(f.synth.weave(f.cands));
}
BENCHMARK(BM_Weave48)->Unit(benchmark::kMicrosecond);

void BM_Score(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.res.score(f.woven.text, f.cands, kHint));
}
BENCHMARK(BM_Score)->Unit(benchmark::kMicrosecond);

void BM_Distill(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.lucidity.distill(f.woven.text));
}
BENCHMARK(BM_Distill)->Unit(benchmark::kMicrosecond);

void BM_RenderReflection(benchmark::State& state) {
  const Fixture& f = fixture();
  // Converted once before the loop, so only render_reflection is timed.
  const sg::Json lo = f.distilled.to_json();
  for (auto _ : state) benchmark::DoNotOptimize(sg::render_reflection(f.ctx, lo));
}
BENCHMARK(BM_RenderReflection)->Unit(benchmark::kMicrosecond);

}  // namespace
