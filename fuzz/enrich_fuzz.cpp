// The ask's enrichment stage on any question and any retrieval rows: the experimental hooks,
// the temporal, symbol and conversation analyses behind their breakers, the validator, the
// woven query, and the storing of the turn through the privacy filter. Stores live in a
// temporary folder. The first line of the input is the question; the rest is the candidate
// list when it is JSON, else one chunk per line.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/run_ctx.h"
#include "enrich/conversation_weaver.h"
#include "enrich/symbol_resonance.h"
#include "enrich/temporal_context.h"
#include "pipeline/enrichment.h"
#include "safeguards/circuit_breaker.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;

struct Stage {
  // Memory-backed when the machine has it: the stores' syncs would set the pace otherwise.
  fs::path dir = (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                 ("sg-enrich-fuzz-" + std::to_string(::getpid()));
  sg::safeguards::CircuitBreaker temporal_breaker{"temporal"};
  sg::safeguards::CircuitBreaker symbol_breaker{"symbol"};
  sg::safeguards::CircuitBreaker conversation_breaker{"conversation"};
  std::unique_ptr<sg::enrich::TemporalContext> temporal;
  std::unique_ptr<sg::enrich::SymbolResonance> symbols;
  std::unique_ptr<sg::ConversationWeaver> weaver;
  sg::EnhancedConfig cfg;
  sg::enrichment::Enrichers parts;

  Stage() {
    fs::create_directories(dir);
    temporal = std::make_unique<sg::enrich::TemporalContext>(sg::enrich::TemporalConfig{(dir / "t.db").string()});
    symbols = std::make_unique<sg::enrich::SymbolResonance>(
        sg::enrich::SymbolConfig{(dir / "s.db").string(), 5, (dir / "no-map.json").string()});
    sg::ConversationConfig conv;
    conv.db_path = (dir / "c.db").string();
    conv.max_cached_travelers = 4;
    weaver = std::make_unique<sg::ConversationWeaver>(conv);
    parts.temporal_breaker = &temporal_breaker;
    parts.symbol_breaker = &symbol_breaker;
    parts.conversation_breaker = &conversation_breaker;
    parts.temporal = [this]() -> sg::enrich::TemporalContext& { return *temporal; };
    parts.symbols = [this]() -> sg::enrich::SymbolResonance& { return *symbols; };
    parts.weaver = weaver.get();
    // The hooks use the process-wide components: their stores go to the same folder.
    ::setenv("SYMBOL_DB_PATH", (dir / "hook-s.db").c_str(), 1);
    ::setenv("TEMPORAL_DB_PATH", (dir / "hook-t.db").c_str(), 1);
    ::setenv("V4_EXPERIMENTAL", "1", 1);
    ::setenv("SYMBOL_RESONANCE", "1", 1);
    // Event lines would drown the fuzzer's own output.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stage stage;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\n');
  const std::string question(in.substr(0, cut));
  const std::string_view rest = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);

  sg::Json cands = sg::Json::array();
  if (auto parsed = sg::json::parse(rest)) {
    cands = *parsed;
  } else {
    size_t pos = 0;
    while (pos < rest.size()) {
      size_t nl = rest.find('\n', pos);
      if (nl == std::string_view::npos) nl = rest.size();
      cands.push_back({{"doc_id", "RIVO_L" + std::to_string(pos)},
                       {"text", std::string(rest.substr(pos, nl - pos))},
                       {"meta", {{"series_id", "RIVO_QA"}}}});
      pos = nl + 1;
    }
  }

  // A few travelers, so histories build up and the small cache evicts.
  const std::string traveler = "t-" + std::to_string(size % 6);
  sg::RunCtx ctx(sg::Json{{"id", traveler}}, question);
  std::string query = question;
  (void)sg::enrichment::enrich_run(ctx, query, cands, traveler, stage.cfg, stage.parts);
  (void)sg::json::dump(ctx.to_dict());

  const std::string token = "u:" + traveler;
  const std::string answer(rest.substr(0, 2000));
  sg::enrichment::remember_turn({token, traveler, question, answer, ctx}, stage.cfg, stage.parts);
  // A broken analysis must show as the breaker's fallback, never as an open breaker.
  for (const auto* b : {&stage.temporal_breaker, &stage.symbol_breaker, &stage.conversation_breaker}) {
    if (b->state() != sg::safeguards::BreakerState::Closed) std::abort();
  }
  return 0;
}
