// The enrichment stage against real stores in a temporary folder: switches, fallbacks, the
// breaker opening on a store that cannot be created, a broken history, the woven query, and the
// storing of turns.
#include "pipeline/enrichment.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "enrich/conversation_weaver.h"
#include "enrich/symbol_resonance.h"
#include "enrich/temporal_context.h"
#include "observe/metrics.h"
#include "records/records_fixture.h"
#include "safeguards/circuit_breaker.h"
#include "support/env_guard.h"

namespace {

using sg::Json;
using sg::RunCtx;
using sg::enrichment::Enrichers;

// The event lines a call printed, parsed.
std::vector<Json> events_of(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  std::string out = testing::internal::GetCapturedStdout();
  std::vector<Json> evts;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    if (auto j = sg::json::parse(out.substr(pos, nl - pos)); j && j->is_object()) evts.push_back(*j);
    pos = nl + 1;
  }
  return evts;
}

std::vector<std::string> names(const std::vector<Json>& evts) {
  std::vector<std::string> out;
  for (const auto& e : evts) out.push_back(e.value("evt", ""));
  return out;
}

std::vector<std::string> keys(const Json& map) {
  std::vector<std::string> out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

sg::ConversationConfig store_at(const std::string& path) {
  sg::ConversationConfig c;
  c.db_path = path;
  return c;
}

Json chunk(const std::string& doc_id, const std::string& text) {
  return Json{{"doc_id", doc_id}, {"text", text}};
}

// Own breakers, stores and weaver per test, so no state leaks between tests.
class EnrichmentTest : public ::testing::Test {
 protected:
  EnrichmentTest()
      : temporal_store(dir.file("temporal.db")),
        weaver(std::make_unique<sg::ConversationWeaver>(store_at(dir.file("conv.db")))) {
    parts.temporal_breaker = &temporal_breaker;
    parts.symbol_breaker = &symbol_breaker;
    parts.conversation_breaker = &conversation_breaker;
    parts.temporal = [this]() -> sg::enrich::TemporalContext& {
      ++temporal_creations;
      if (!temporal) temporal = std::make_unique<sg::enrich::TemporalContext>(sg::enrich::TemporalConfig{temporal_store});
      return *temporal;
    };
    parts.symbols = [this]() -> sg::enrich::SymbolResonance& {
      if (!symbols) symbols = std::make_unique<sg::enrich::SymbolResonance>(
                        sg::enrich::SymbolConfig{dir.file("symbol.db"), 5, dir.file("no-map.json")});
      return *symbols;
    };
    parts.weaver = weaver.get();
    env.unset("V4_EXPERIMENTAL");
  }

  // One enrichment of a fresh run context; the events it logged go to `evts`.
  Json run(RunCtx& ctx, std::string& query, const Json& cands, std::vector<Json>* evts = nullptr) {
    Json modules;
    auto logged = events_of([&] { modules = sg::enrichment::enrich_run(ctx, query, cands, "t-1", cfg, parts); });
    if (evts) *evts = logged;
    return modules;
  }

  rectest::TempDir dir;
  sgtest::EnvGuard env;
  std::string temporal_store;
  int temporal_creations = 0;
  std::unique_ptr<sg::enrich::TemporalContext> temporal;
  std::unique_ptr<sg::enrich::SymbolResonance> symbols;
  std::unique_ptr<sg::ConversationWeaver> weaver;
  sg::safeguards::CircuitBreaker temporal_breaker{"temporal"};
  sg::safeguards::CircuitBreaker symbol_breaker{"symbol"};
  sg::safeguards::CircuitBreaker conversation_breaker{"conversation"};
  sg::EnhancedConfig cfg;
  Enrichers parts;
};

TEST_F(EnrichmentTest, SwitchesDecideWhichFieldsAndModulesAppear) {
  struct Case {
    bool temporal, symbol, conversation;
    std::vector<std::string> fields;  // extras of the run context, in order
    Json modules;
  };
  const Case cases[] = {
      {false, false, false, {"enhanced_modules"}, Json::object()},
      {true, false, false, {"temporal_context", "enhanced_modules"}, Json{{"temporal", true}}},
      {false, true, true, {"symbol_analysis", "context_validation", "enhanced_modules"}, Json{{"symbol", true}}},
      {true, true, true,
       {"temporal_context", "symbol_analysis", "context_validation", "enhanced_modules"},
       Json{{"temporal", true}, {"symbol", true}}},
  };
  for (const auto& c : cases) {
    cfg.TEMPORAL_CONTEXT = c.temporal;
    cfg.SYMBOL_RESONANCE = c.symbol;
    cfg.CONVERSATION_WEAVE = c.conversation;
    RunCtx ctx(Json{{"id", "t-1"}}, "q");
    std::string query = "What of epoch3?";
    Json modules = run(ctx, query, Json::array({chunk("RIVO_L1", "\U0001F30A the e2 tide")}));
    Json map = ctx.to_dict();
    std::vector<std::string> all = keys(map);
    std::vector<std::string> extras(all.begin() + 9, all.end());  // after the nine declared fields
    EXPECT_EQ(extras, c.fields) << c.temporal << c.symbol << c.conversation;
    EXPECT_EQ(modules, c.modules);
    EXPECT_EQ(map["enhanced_modules"], c.modules);
    EXPECT_EQ(query, "What of epoch3?");
  }
}

TEST_F(EnrichmentTest, EmptyCandidatesSkipTheHooksButNotTheAnalyses) {
  env.set("V4_EXPERIMENTAL", "1");
  env.set("SYMBOL_RESONANCE", "1");
  RunCtx ctx(Json{{"id", "t-1"}}, "q");
  std::string query = "What of epoch3 and rune 2?";
  Json modules = run(ctx, query, Json::array());
  EXPECT_FALSE(ctx.has_extra("symbol_resonance"));
  EXPECT_FALSE(ctx.has_extra("you_may_also_want"));
  EXPECT_EQ(sg::json::dump(ctx.get("temporal_context")),
            R"({"query_temporal": {"epochs": ["E3"], "runes": ["Rune2"]}, "content_temporal": [], )"
            R"("timeline_consistency": 1.0})");
  EXPECT_EQ(ctx.get("symbol_analysis")["symbol_frequency"], Json::object());
  EXPECT_EQ(ctx.get("symbol_analysis")["dominant_symbols"], Json::array());
  // A traveler without turns: the validator's plain refusal.
  EXPECT_EQ(sg::json::dump(ctx.get("context_validation")),
            R"({"should_use": false, "confidence": 0.0, "confusion_risk": 0.0, "rejection_reason": "no_relevant_context"})");
  EXPECT_EQ(modules, (Json{{"temporal", true}, {"symbol", true}}));
}

TEST_F(EnrichmentTest, TemporalStoreInAMissingFolderFallsBackAndOpensTheBreaker) {
  temporal_store = dir.file("missing/folder/temporal.db");
  sg::metrics::Child& gauge = sg::metrics::module_health().labels({"temporal"});
  for (int ask = 1; ask <= 4; ++ask) {
    RunCtx ctx(Json{{"id", "t-1"}}, "q");
    std::string query = "epoch3";
    std::vector<Json> evts;
    Json modules = run(ctx, query, Json::array(), &evts);
    EXPECT_EQ(ctx.get("temporal_context"), sg::enrich::temporal_fallback()) << ask;
    EXPECT_EQ(modules["temporal"], true) << ask;
    EXPECT_EQ(names(evts), std::vector<std::string>{}) << ask;  // the breaker swallowed it
    sg::enrichment::set_module_health(parts);
    EXPECT_EQ(gauge.value(), ask < 3 ? 1.0 : 0.5) << ask;
    EXPECT_EQ(sg::metrics::module_health().labels({"symbol"}).value(), 1.0);
  }
  // The open breaker answered the fourth ask without trying to create the store.
  EXPECT_EQ(temporal_creations, 3);
  EXPECT_EQ(temporal_breaker.state(), sg::safeguards::BreakerState::Open);
}

TEST_F(EnrichmentTest, BrokenHistoryIsLoggedAndTheAskGoesOn) {
  rectest::exec(dir.file("conv.db"),
                "INSERT INTO conversation_history (traveler_id, query, response, temporal_context) "
                "VALUES ('t-1', 'the pond', 'still', '{not json')");
  RunCtx ctx(Json{{"id", "t-1"}}, "q");
  std::string query = "the pond again";
  std::vector<Json> evts;
  Json modules = run(ctx, query, Json::array(), &evts);
  ASSERT_EQ(names(evts), std::vector<std::string>{"conversation.err"});
  EXPECT_FALSE(evts[0]["error"].get<std::string>().empty());
  EXPECT_EQ(modules, (Json{{"temporal", true}, {"symbol", true}, {"conversation", false}}));
  EXPECT_FALSE(ctx.has_extra("context_validation"));
  EXPECT_EQ(query, "the pond again");
}

// The voice hears the history the conversation stage read, so it is handed on only when the
// stage read one: not when the stage is off, the ask names no conversation or the read failed.
TEST_F(EnrichmentTest, HistoryReadIsHandedOnOnlyWhenTheStageReadOne) {
  weaver->save_conversation("t-1", "the pond and the vow", "still water");
  rectest::exec(dir.file("conv.db"),
                "INSERT INTO conversation_history (traveler_id, query, response, temporal_context) "
                "VALUES ('t-broken', 'the pond', 'still', '{not json')");
  struct Case {
    const char* name;
    bool stage_on;
    std::string key;
    std::vector<std::string> questions;  // of the history handed on; empty: none handed on
  } cases[] = {
      {"read", true, "t-1", {"the pond and the vow"}},
      {"stage off", false, "t-1", {}},
      {"no conversation", true, "", {}},
      {"read failed", true, "t-broken", {}},
  };
  for (const auto& c : cases) {
    cfg.CONVERSATION_WEAVE = c.stage_on;
    RunCtx ctx(Json{{"id", "t-1"}}, "q");
    std::string query = "what does the vow mean";
    std::shared_ptr<const sg::RememberedHistory> read;
    events_of([&] { sg::enrichment::enrich_run(ctx, query, Json::array(), c.key, cfg, parts, &read); });
    std::vector<std::string> questions;
    if (read)
      for (const Json& turn : read->turns) questions.push_back(turn.value("query", ""));
    EXPECT_EQ(questions, c.questions) << c.name;
    EXPECT_EQ(read != nullptr, !c.questions.empty()) << c.name;
  }
}

TEST_F(EnrichmentTest, ApprovedContextReplacesTheWorkingQuery) {
  weaver->save_conversation("t-1", "lantern pond patience keepers ledger", "The lantern waits.");
  RunCtx ctx(Json{{"id", "t-1"}}, "q");
  std::string query = "lantern pond patience keepers ledger";
  Json modules = run(ctx, query, Json::array());
  const std::string woven = "lantern pond patience keepers ledger [Context: Previously: lantern pond patience keepers ledger...]";
  EXPECT_EQ(query, woven);
  EXPECT_EQ(ctx.get("context_validation")["should_use"], true);
  EXPECT_EQ(ctx.get("enhanced_query"), woven);
  EXPECT_EQ(modules["conversation"], true);
  std::vector<std::string> k = keys(ctx.to_dict());
  EXPECT_EQ(std::vector<std::string>(k.end() - 3, k.end()),
            (std::vector<std::string>{"context_validation", "enhanced_query", "enhanced_modules"}));
}

TEST_F(EnrichmentTest, SharingOnlyALoreWordIsRejected) {
  weaver->save_conversation("t-1", "Tell me about the vow of lantern keepers", "It binds them.");
  RunCtx ctx(Json{{"id", "t-1"}}, "q");
  std::string query = "Why does the vow matter tonight?";
  Json modules = run(ctx, query, Json::array());
  EXPECT_EQ(ctx.get("context_validation")["rejection_reason"], "high_confusion_risk");
  EXPECT_FALSE(ctx.has_extra("enhanced_query"));
  EXPECT_FALSE(modules.contains("conversation"));
  EXPECT_EQ(query, "Why does the vow matter tonight?");
}

TEST_F(EnrichmentTest, TurnsAreStoredOnlyWhereAllowed) {
  // An address across the 1,000th character: redacted whole before the cut, never half kept.
  const std::string long_question = std::string(990, 'q') + " mail a.b@example.org " + std::string(300, 'r');
  const std::string long_kept = (std::string(990, 'q') + " mail [REDACTED] " + std::string(300, 'r')).substr(0, 1000);
  const std::string long_answer = std::string(2500, 'v');
  struct Case {
    const char* name;
    std::string key, question, answer;
    bool weave = true, store = true;
    std::vector<std::string> evts;
    Json stored;  // [query, response] of the stored row, or null
  };
  const Case cases[] = {
      {"plain", "t-1#c1", "What is the vow?", "The vow binds.", true, true, {"conversation.save"},
       Json::array({"What is the vow?", "The vow binds."})},
      {"redacted", "t-1#c1", "mail me at a.b@example.org", "Noted.", true, true, {"conversation.save"},
       Json::array({"mail me at [REDACTED]", "Noted."})},
      {"cut after redaction", "t-1#c1", long_question, long_answer, true, true, {"conversation.save"},
       Json::array({long_kept, long_answer.substr(0, 2000)})},
      {"short question", "t-1#c1", "??", "Ask again.", true, true, {"conversation.save"}, Json()},
      {"personal data in the answer", "t-1#c1", "who?", "id 123-45-6789", true, true, {"conversation.save"}, Json()},
      {"no conversation named", "", "What is the vow?", "The vow binds.", true, true, {}, Json()},
      {"store off", "t-1#c1", "What is the vow?", "The vow binds.", true, false, {}, Json()},
      {"stage off", "t-1#c1", "What is the vow?", "The vow binds.", false, true, {}, Json()},
  };
  for (const auto& c : cases) {
    rectest::exec(dir.file("conv.db"), "DELETE FROM conversation_history");
    cfg.CONVERSATION_WEAVE = c.weave;
    cfg.CONVERSATION_STORE = c.store;
    RunCtx ctx(Json{{"id", "t-1"}}, c.question);
    ctx.intent = "seek_understanding";
    ctx.harmony = 0.75;
    auto evts = events_of([&] {
      sg::enrichment::remember_turn({c.key, "t-1", c.question, c.answer, ctx}, cfg, parts);
    });
    EXPECT_EQ(names(evts), c.evts) << c.name;
    if (!evts.empty()) {
      EXPECT_EQ(evts[0]["tid"], "t-1") << c.name;
      EXPECT_EQ(evts[0]["stored"], !c.stored.is_null()) << c.name;
    }
    auto rows = rectest::rows(dir.file("conv.db"),
                              "SELECT query, response, intent, harmony_score, temporal_context, traveler_id "
                              "FROM conversation_history");
    if (c.stored.is_null()) {
      EXPECT_TRUE(rows.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0], Json::array({c.stored[0], c.stored[1], "seek_understanding", 0.75, "{}", c.key})) << c.name;
    // The history reads the same texts from the cache as the store holds.
    const auto history = weaver->get_conversation_history(c.key);
    ASSERT_FALSE(history.empty()) << c.name;
    EXPECT_EQ(history.back()["query"], c.stored[0]) << c.name;
    EXPECT_EQ(history.back()["response"], c.stored[1]) << c.name;
  }
}

TEST_F(EnrichmentTest, TurnCarriesTheRunsTemporalContextAndSurvivesAStoreError) {
  RunCtx ctx(Json{{"id", "t-1"}}, "q");
  ctx.set("temporal_context", Json{{"query_temporal", Json{{"epochs", Json::array({"E3"})}}}});
  std::string key = "t-1#c1", tid = "t-1", asked = "What of epoch3?", answer = "The mossel time.";
  sg::enrichment::remember_turn({key, tid, asked, answer, ctx}, cfg, parts);
  EXPECT_EQ(rectest::scalar(dir.file("conv.db"), "SELECT temporal_context FROM conversation_history"),
            R"({"query_temporal": {"epochs": ["E3"]}})");

  // A store whose folder went away: the error is logged and nothing escapes.
  std::filesystem::create_directory(dir.file("gone"));
  sg::ConversationWeaver gone(store_at(dir.file("gone/conv.db")));
  std::filesystem::remove_all(dir.file("gone"));
  parts.weaver = &gone;
  auto evts = events_of([&] { sg::enrichment::remember_turn({key, tid, asked, answer, ctx}, cfg, parts); });
  ASSERT_EQ(names(evts), std::vector<std::string>{"conversation.save.err"});
  EXPECT_FALSE(evts[0]["error"].get<std::string>().empty());
}

}  // namespace
