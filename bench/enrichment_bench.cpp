// The whole enrichment stage of one ask: 48 retrieved chunks of 800 characters, a traveler with
// five earlier turns, every stage switched on (the experimental hooks off, as by default), on
// real stores in a temporary folder. Also the storing of the turn at the end of an ask.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "enrich/conversation_weaver.h"
#include "enrich/symbol_resonance.h"
#include "enrich/temporal_context.h"
#include "pipeline/enrichment.h"
#include "safeguards/circuit_breaker.h"

namespace {

struct Folder {
  std::string dir;
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sg-enrich-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
  }
  ~Folder() { std::filesystem::remove_all(dir); }
};

sg::Json chunks() {
  std::string text;
  while (text.size() < 800)
    text += "The keepers of epoch3 guard the pond \U0001F30A with patience; the rune2 lantern \U0001F343 burns. ";
  text.resize(800);
  sg::Json out = sg::Json::array();
  for (int i = 0; i < 48; ++i) out.push_back(sg::Json{{"doc_id", "RIVO_L" + std::to_string(100 + i)}, {"text", text}});
  return out;
}

sg::ConversationConfig store_at(const std::string& path) {
  sg::ConversationConfig c;
  c.db_path = path;
  return c;
}

// Everything one stage call needs, built once.
struct Stage {
  Folder folder;
  sg::safeguards::CircuitBreaker temporal_breaker{"temporal"}, symbol_breaker{"symbol"},
      conversation_breaker{"conversation"};
  sg::enrich::TemporalContext temporal{sg::enrich::TemporalConfig{folder.dir + "/temporal.db"}};
  sg::enrich::SymbolResonance symbols{sg::enrich::SymbolConfig{folder.dir + "/symbol.db", 5, folder.dir + "/none.json"}};
  sg::ConversationWeaver weaver{store_at(folder.dir + "/conversation.db")};
  sg::enrichment::Enrichers parts;
  sg::EnhancedConfig cfg;

  Stage() {
    parts.temporal_breaker = &temporal_breaker;
    parts.symbol_breaker = &symbol_breaker;
    parts.conversation_breaker = &conversation_breaker;
    parts.temporal = [this]() -> sg::enrich::TemporalContext& { return temporal; };
    parts.symbols = [this]() -> sg::enrich::SymbolResonance& { return symbols; };
    parts.weaver = &weaver;
  }
};

// A follow-up by a traveler with five remembered turns, through the stage as configured.
void ask_after_five_turns(benchmark::State& state, Stage& s) {
  ::unsetenv("V4_EXPERIMENTAL");
  for (int i = 0; i < 5; ++i)
    s.weaver.save_conversation("t-1", "Do the lantern keepers guard the pond with patience " + std::to_string(i),
                               "Traveler, the keepers of the pond wait with patience and the vow.");
  const sg::Json cands = chunks();
  const std::string asked = "Do the lantern keepers guard the pond with patience tonight?";
  for (auto _ : state) {
    sg::RunCtx ctx(sg::Json{{"id", "t-1"}}, asked);
    std::string query = asked;
    benchmark::DoNotOptimize(sg::enrichment::enrich_run(ctx, query, cands, "t-1", s.cfg, s.parts));
  }
}

void BM_EnrichmentStageFiveTurns(benchmark::State& state) {
  Stage s;
  ask_after_five_turns(state, s);
}

// The conversation step alone (history, flow analysis, validation), the other stages off.
void BM_EnrichmentConversationOnly(benchmark::State& state) {
  Stage s;
  s.cfg.TEMPORAL_CONTEXT = false;
  s.cfg.SYMBOL_RESONANCE = false;
  ask_after_five_turns(state, s);
}

void BM_RememberTurn(benchmark::State& state) {
  Stage s;
  sg::RunCtx ctx(sg::Json{{"id", "t-1"}}, "q");
  ctx.intent = "seek_understanding";
  ctx.harmony = 0.7;
  const std::string key = "t-1#c1", tid = "t-1", asked = "Do the lantern keepers guard the pond?";
  const std::string answer = "Traveler, the keepers of the pond wait with patience and the vow.";
  for (auto _ : state) sg::enrichment::remember_turn({key, tid, asked, answer, ctx}, s.cfg, s.parts);
}

BENCHMARK(BM_EnrichmentStageFiveTurns)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnrichmentConversationOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RememberTurn)->Unit(benchmark::kMicrosecond);

}  // namespace
