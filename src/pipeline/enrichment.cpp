/*
 * Runs an ask's enrichment: enrich_run calls the hooks, then the temporal, symbol and conversation
 * stages as their switches allow. Each stage writes its result into the run context and its
 * success into one shared modules object. Every component comes from a helper that prefers the one
 * set in Enrichers and otherwise uses the process-wide instance. set_module_health turns breaker
 * states into gauges, and remember_turn stores a finished turn through the privacy filter and the
 * weaver. Failures are logged and swallowed so the ask goes on.
 */
#include "pipeline/enrichment.h"

#include <exception>

#include "core/event_log.h"
#include "enrich/conversation_weaver.h"
#include "enrich/hooks.h"
#include "enrich/symbol_resonance.h"
#include "enrich/temporal_context.h"
#include "observe/metrics.h"
#include "safeguards/safeguards.h"

namespace sg::enrichment {
namespace {

// Each helper returns the component injected through Enrichers when one is set and the
// process-wide default otherwise, so a test can swap any one without touching the rest.
safeguards::CircuitBreaker& temporal_breaker(const Enrichers& e) {
  return e.temporal_breaker ? *e.temporal_breaker : safeguards::temporal_breaker();
}
safeguards::CircuitBreaker& symbol_breaker(const Enrichers& e) {
  return e.symbol_breaker ? *e.symbol_breaker : safeguards::symbol_breaker();
}
safeguards::CircuitBreaker& conversation_breaker(const Enrichers& e) {
  return e.conversation_breaker ? *e.conversation_breaker : safeguards::conversation_breaker();
}
ConversationWeaver& weaver(const Enrichers& e) { return e.weaver ? *e.weaver : get_conversation_weaver(); }

void log_error(const char* evt, const std::exception& e) { jlog(evt, Json{{"error", e.what()}}); }

// 1. The experimental hooks attach their fields only for an ask that retrieved something.
void run_hooks(RunCtx& ctx, const Json& cands) {
  // Both hooks are skipped for a non-array or empty candidate list. An exception from either is
  // logged so the later stages still run, but if the first hook throws, the second is not reached.
  if (!cands.is_array() || cands.empty()) return;
  try {
    enrich::apply_symbol_resonance(ctx, cands);
    enrich::apply_scroll_connector(ctx, cands);
  } catch (const std::exception& e) {
    log_error("v4_hooks.err", e);
  }
}

// 2.
void run_temporal(RunCtx& ctx, const std::string& query, const Json& cands, const Enrichers& e,
                  Json& modules) {
  try {
    // The fallback stands in for a failed or refused extraction, so modules["temporal"] is true
    // whenever execute returns, fallback included, and false only when an exception escapes
    // execute or ctx.set.
    Json found = temporal_breaker(e).execute(
        [&]() -> Json {
          enrich::TemporalContext& tc = e.temporal ? e.temporal() : enrich::get_temporal_context();
          return tc.extract_temporal_context(query, cands);
        },
        enrich::temporal_fallback);
    ctx.set("temporal_context", std::move(found));
    modules["temporal"] = true;
  } catch (const std::exception& err) {
    log_error("temporal.err", err);
    modules["temporal"] = false;
  }
}

// 3.
void run_symbol(RunCtx& ctx, const Json& cands, const Enrichers& e, Json& modules) {
  try {
    Json found = symbol_breaker(e).execute(
        [&]() -> Json {
          enrich::SymbolResonance& sr = e.symbols ? e.symbols() : enrich::get_symbol_resonance();
          return sr.analyze_symbol_patterns(cands);
        },
        enrich::symbol_fallback);
    ctx.set("symbol_analysis", std::move(found));
    modules["symbol"] = true;
  } catch (const std::exception& err) {
    log_error("symbol.err", err);
    modules["symbol"] = false;
  }
}

// 4. The history is read outside the breaker: a broken store is this ask's error, not the
// analyser's, and must not open the breaker. An ask without a conversation has no history.
void run_conversation(RunCtx& ctx, std::string& query, const std::string& conversation_key,
                      const Enrichers& e, Json& modules, SharedHistory* history_read) {
  // One empty history is shared by every ask without a conversation, so the analyser always has a
  // history to dereference.
  static const SharedHistory kNoHistory = std::make_shared<const RememberedHistory>();
  try {
    ConversationWeaver& w = weaver(e);
    SharedHistory history = conversation_key.empty() ? kNoHistory : w.shared_conversation_history(conversation_key);
    // The history is handed out only for a named conversation and only after the read succeeded; a
    // throwing read leaves the caller's pointer untouched.
    if (history_read && !conversation_key.empty()) *history_read = history;
    Json analysis = conversation_breaker(e).execute(
        [&]() -> Json { return w.analyze_remembered_flow(query, *history); }, conversation_fallback);
    safeguards::ContextVerdict verdict =
        safeguards::confidence_validator().validate_context_usage(query, analysis);
    ctx.set("context_validation", verdict.to_json());
    // A rejected context returns without touching modules, so enhanced_modules then has no
    // conversation entry at all, neither true nor false, while context_validation is still stored.
    if (!verdict.should_use) return;
    query = w.enhance_query_with_context(query, analysis);
    ctx.set("enhanced_query", query);
    modules["conversation"] = true;
  } catch (const std::exception& err) {
    log_error("conversation.err", err);
    modules["conversation"] = false;
  }
}

}  // namespace

Json conversation_fallback() {
  return Json{{"relevant", false}, {"confidence", 0.0}, {"safe_to_use", false}};
}

Json enrich_run(RunCtx& ctx, std::string& query, const Json& cands, const std::string& conversation_key,
                const EnhancedConfig& cfg, const Enrichers& parts, SharedHistory* history_read) {
  Json modules = Json::object();
  run_hooks(ctx, cands);
  // A switched-off analysis leaves no key in modules. The conversation stage runs last, so
  // temporal and symbol both see the query before it is woven.
  if (cfg.TEMPORAL_CONTEXT) run_temporal(ctx, query, cands, parts, modules);
  if (cfg.SYMBOL_RESONANCE) run_symbol(ctx, cands, parts, modules);
  if (cfg.CONVERSATION_WEAVE) run_conversation(ctx, query, conversation_key, parts, modules, history_read);
  ctx.set("enhanced_modules", modules);
  return modules;
}

void set_module_health(const Enrichers& parts) {
  const double healthy = metrics::health_status("healthy");
  const double degraded = metrics::health_status("degraded");
  for (safeguards::CircuitBreaker* b :
       {&temporal_breaker(parts), &symbol_breaker(parts), &conversation_breaker(parts)}) {
    // Only a Closed breaker counts as healthy; any other state gets the degraded value, under the
    // breaker's own name as label.
    bool closed = b->state() == safeguards::BreakerState::Closed;
    metrics::module_health().labels({b->name()}).set(closed ? healthy : degraded);
  }
}

void remember_turn(const FinishedTurn& turn, const EnhancedConfig& cfg, const Enrichers& parts) {
  // Nothing is stored or logged when the stage or storing is off, or when no conversation is
  // named.
  if (!cfg.CONVERSATION_WEAVE || !cfg.CONVERSATION_STORE || turn.conversation_key.empty()) return;
  try {
    const safeguards::PrivacyFilter& privacy = safeguards::privacy_filter();
    // The filter judges the full texts before they are redacted for storage; a refusal still logs
    // conversation.save, with stored false.
    bool stored = privacy.should_store_conversation(turn.traveler_id, turn.asked, turn.answer);
    if (stored) {
      Json about = Json::object();
      about["intent"] = turn.ctx.intent;
      about["harmony_score"] = turn.ctx.harmony;
      if (turn.ctx.has_extra("temporal_context")) about["temporal_context"] = turn.ctx.get("temporal_context");
      weaver(parts).save_turn(turn.conversation_key, turn.traveler_id, privacy.sanitize_text(turn.asked),
                              privacy.sanitize_text(turn.answer), about);
    }
    jlog("conversation.save", Json{{"tid", turn.traveler_id}, {"stored", stored}});
  } catch (const std::exception& e) {
    log_error("conversation.save.err", e);
  }
}

}  // namespace sg::enrichment
