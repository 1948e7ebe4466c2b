// The ask's context enrichment: between retrieval and synthesis, the experimental hooks and the
// temporal, symbol and conversation analyses, each behind its circuit breaker and its switch;
// after the records, the module-health gauges; at the end of the ask, the storing of its turn.
// Each function is called once per ask by the thread running that ask's stages. The components
// it reaches are shared by all asks and guard themselves (a breaker runs one call at a time),
// so any number of asks may be enriched at once.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "core/run_ctx.h"
#include "core/settings.h"
#include "util/json.h"

namespace sg {
class ConversationWeaver;
struct RememberedHistory;
namespace enrich {
class TemporalContext;
class SymbolResonance;
}  // namespace enrich
namespace safeguards {
class CircuitBreaker;
class PrivacyFilter;
class ConfidenceValidator;
}  // namespace safeguards
}  // namespace sg

namespace sg::enrichment {

// The components the stage uses. Every empty member means the process-wide one; the ask
// pipeline passes the weaver of the application state, tests pass their own components.
struct Enrichers {
  safeguards::CircuitBreaker* temporal_breaker = nullptr;
  safeguards::CircuitBreaker* symbol_breaker = nullptr;
  safeguards::CircuitBreaker* conversation_breaker = nullptr;
  // Created on first use inside the breaker call, so a creation failure counts as a failure.
  std::function<enrich::TemporalContext&()> temporal;
  std::function<enrich::SymbolResonance&()> symbols;
  ConversationWeaver* weaver = nullptr;
};

// What the conversation breaker answers instead of a failed analysis, or while it is open.
Json conversation_fallback();

// Runs the stage for one ask: stores temporal_context, symbol_analysis, context_validation,
// enhanced_query (when the conversation context is used) and enhanced_modules in `ctx`, and the
// hooks' fields when they attach any. `query` is the working query; it is replaced by the woven
// query when the validator approves the conversation context. `conversation_key` names the
// ask's conversation (ConversationWeaver's conversation_key); empty, the ask has no history.
// Returns enhanced_modules. Never throws for a failing analysis: each logs its ".err" event
// and the ask goes on. `history_read`, when given, receives the conversation's history as the
// conversation stage read it, so later stages need no second read; it stays null when the
// stage is off, the ask names no conversation or the read failed.
Json enrich_run(RunCtx& ctx, std::string& query, const Json& cands, const std::string& conversation_key,
                const EnhancedConfig& cfg, const Enrichers& parts = {},
                std::shared_ptr<const RememberedHistory>* history_read = nullptr);

// Sets sgl_module_health for temporal, symbol and conversation: 1 while the breaker is closed,
// 0.5 otherwise.
void set_module_health(const Enrichers& parts = {});

// One finished ask, as the turn store needs it.
struct FinishedTurn {
  const std::string& conversation_key;  // empty when the ask named no conversation
  const std::string& traveler_id;
  const std::string& asked;        // the question as asked, trimmed
  const std::string& answer;       // the final answer text
  const RunCtx& ctx;               // intent, harmony and temporal_context of the run
};

// Stores the turn with the weaver when the conversation stage and CONVERSATION_STORE are on and
// the ask named a conversation, as far as the privacy filter allows; the filter judges and
// redacts the whole texts before the weaver cuts them. Logs conversation.save (or
// conversation.save.err) for a named conversation; never throws.
void remember_turn(const FinishedTurn& turn, const EnhancedConfig& cfg, const Enrichers& parts = {});

}  // namespace sg::enrichment
