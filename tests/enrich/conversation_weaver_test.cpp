#include "enrich/conversation_weaver.h"

#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "util/crypto.h"
#include "util/sqlite.h"

using sg::ConversationConfig;
using sg::ConversationWeaver;
using sg::History;
using sg::Json;

// ---- allocation hooks: the bytes this thread's allocations hold, and an allocation made to
// fail on demand. Both stay idle unless a test reads or arms them.
namespace {
thread_local long long t_live_bytes = 0;
thread_local long t_allocations_before_failure = -1;  // -1: none fails

void* counted_malloc(std::size_t n) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p) t_live_bytes += static_cast<long long>(malloc_usable_size(p));
  return p;
}
void counted_free(void* p) noexcept {
  if (!p) return;
  t_live_bytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void* throwing_malloc(std::size_t n) {
  if (t_allocations_before_failure >= 0 && t_allocations_before_failure-- == 0) throw std::bad_alloc();
  if (void* p = counted_malloc(n)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Every plain form, so that no allocation of one kind is freed by another (the sanitizers'
// own forms would be, otherwise). Only the throwing forms fail on demand.
void* operator new(std::size_t n) { return throwing_malloc(n); }
void* operator new[](std::size_t n) { return throwing_malloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_malloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_malloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace {

// Arms the allocation failure when a connection commits a write, so that only the work after
// a turn is stored can fail: before that nothing is kept yet, and some allocations there may
// not fail without ending the process (a JSON object that grows frees its old copy, and that
// allocates in a destructor).
thread_local long t_fail_after_commit = -1;

int arm_on_commit(void*) {
  if (t_fail_after_commit >= 0) {
    t_allocations_before_failure = t_fail_after_commit;
    t_fail_after_commit = -1;
  }
  return 0;
}

int hook_commits(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_commit_hook(db, arm_on_commit, nullptr);
  return SQLITE_OK;
}

// Every connection opened while it lives arms the failure at its commits.
class CommitHooks {
 public:
  CommitHooks() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&hook_commits)); }
  ~CommitHooks() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&hook_commits)); }
  CommitHooks(const CommitHooks&) = delete;
  CommitHooks& operator=(const CommitHooks&) = delete;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sg-weaver-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Json turn(const std::string& q, const std::string& a, const std::string& ts = "") {
  Json t = Json::object();
  t["query"] = q;
  t["response"] = a;
  if (!ts.empty()) t["timestamp"] = ts;
  return t;
}

// "YYYY-MM-DD HH:MM:SS" in UTC, as the store writes it, `hours` before now.
std::string utc_hours_ago(double hours) {
  std::time_t t = std::time(nullptr) - static_cast<std::time_t>(hours * 3600);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::vector<std::string> keys(const Json& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m.items()) out.push_back(k);
  return out;
}

// Whether a history came from the cache: the in-memory timestamp has a 'T'.
bool from_cache(const History& h) {
  return !h.empty() && h.back()["timestamp"].get<std::string>().find('T') != std::string::npos;
}

std::vector<std::string> sorted_queries(const History& h) {
  std::vector<std::string> out;
  for (const Json& t : h) out.push_back(t["query"]);
  std::sort(out.begin(), out.end());
  return out;
}

class WeaverTest : public ::testing::Test {
 protected:
  ConversationWeaver make(std::size_t cached_travelers = 10000, long long history = 5,
                          std::size_t cache_bytes = ConversationConfig{}.max_cache_bytes) {
    ConversationConfig cfg;
    cfg.db_path = db();
    cfg.max_cached_travelers = cached_travelers;
    cfg.max_history_size = history;
    cfg.max_cache_bytes = cache_bytes;
    return ConversationWeaver(cfg);
  }
  std::vector<std::string> stored_queries(const std::string& traveler_id) const {
    sg::sql::Db d(db());
    auto st = d.prepare("SELECT query FROM conversation_history WHERE traveler_id = ?");
    st.bind(1, traveler_id);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string db() const { return dir_.file("conversation_context.db"); }
  void exec(const std::string& sql) const {
    sg::sql::Db d(db());
    d.exec(sql);
  }
  Json scalar(const std::string& sql) const {
    sg::sql::Db d(db());
    auto st = d.prepare(sql);
    if (!st.step() || st.is_null(0)) return Json();
    if (st.type(0) == 1) return st.int64(0);   // SQLITE_INTEGER
    if (st.type(0) == 2) return st.real(0);    // SQLITE_FLOAT
    return st.text(0);
  }

  TempDir dir_;
};

ConversationWeaver& texts() {
  static ConversationWeaver w([] {
    static TempDir dir;
    ConversationConfig cfg;
    cfg.db_path = dir.file("texts.db");
    return cfg;
  }());
  return w;
}

// ---- text analyses -------------------------------------------------------------------

TEST(ConversationTextTest, TopicsAreFirstFiveDistinctAsciiWordsWithoutStopWords) {
  struct Case {
    const char* text;
    std::vector<std::string> topics;
  } cases[] = {
      {"What about the Seasons and RIVERS, seasons again", {"seasons", "rivers", "again"}},
      {"alpha beta gamma delta epsilon zetas etas", {"alpha", "beta", "gamma", "delta", "epsilon"}},
      // Runs touching a digit, an underscore or a non-ASCII letter are no words of their own.
      {"abcd1 x_wave cafébabe naïveness plain", {"plain"}},
      {"who from that this what when with about where which", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts().extract_topics(c.text), c.topics) << c.text;
}

TEST(ConversationTextTest, LoreWordsWeighRepeatsAndSortStably) {
  struct Case {
    const char* text;
    std::vector<sg::LorePair> pairs;
  } cases[] = {
      {"the pond", {{"pond", 1.7}}},
      {"pond pond pond", {{"pond", 1.7 * 1.6}}},
      {"pond pond pond pond pond pond", {{"pond", 1.7 * 2.0}}},
      // Substrings count: rivo in Rivoland, flame in first flame; stable among equal weights.
      {"The First Flame of Rivoland", {{"rivo", 1.6}, {"flame", 1.5}, {"first flame", 1.0}}},
      {"leaf and wave and Stillglass", {{"stillglass", 2.0}, {"wave", 1.0}, {"leaf", 1.0}}},
      {"nothing here", {}},
  };
  for (const auto& c : cases) {
    auto got = texts().extract_rivoland_topics(c.text);
    ASSERT_EQ(got.size(), c.pairs.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.pairs[i].first) << c.text;
      EXPECT_DOUBLE_EQ(got[i].second, c.pairs[i].second) << c.text;
    }
  }
}

TEST(ConversationTextTest, LoreAnalysisAndAnswerHarmony) {
  Json a = texts().analyze_rivoland_symbols("patience 🌊 and the vow 🌊🐸 x");
  EXPECT_EQ(a.dump(),
            R"({"symbols_found":["patience","vow"],"symbol_weights":{"patience":2.0,"vow":1.8},)"
            R"("emoji_usage":["🌊","🌊","🐸"],"rivoland_relevance":3.8,"is_lore_heavy":true})");
  Json none = texts().analyze_rivoland_symbols("plain words");
  EXPECT_TRUE(none["rivoland_relevance"].is_number_integer());
  EXPECT_FALSE(none["is_lore_heavy"].get<bool>());

  struct Case {
    const char* answer;
    double score;
  } cases[] = {
      {"patience and the vow 🌊 🌊", 1.0},   // 0.76 + 0.2 + 0.2, capped
      {"the pond", 0.34},
      {"the pond 🌀", 0.44},
      {"🪞🌊🍃🌀🐸", 0.3},                   // emoji bonus capped
      {"", 0.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(texts().harmony_score(c.answer), c.score, 1e-9) << c.answer;
}

TEST(ConversationTextTest, SuggestedIntentTakesTheFirstMatchingRow) {
  struct Case {
    const char* query;
    const char* intent;
  } cases[] = {
      {"what does the vow mean", "seek_understanding"},
      {"show me the pond", "seek_guidance"},  // "how" inside "show"
      {"Why does it MATTER", "seek_purpose"},
      {"three lessons please", "seek_teaching"},
      {"the fenwarden", "lore_exploration"},
      {"tell me more", "general_inquiry"},
  };
  for (const auto& c : cases) EXPECT_EQ(texts().suggested_intent(c.query), c.intent) << c.query;
}

// ---- flow analysis and weaving -------------------------------------------------------

TEST(ConversationFlowTest, RelevanceFromSharedLoreWordsAndTopics) {
  struct Case {
    const char* past_q;
    const char* past_a;
    const char* query;
    bool relevant;
    double score;
  } cases[] = {
      {"the pond and the vow", "still water", "what does the vow mean", true, 0.7},
      {"tell me about seasons and rivers", "they flow on", "seasons and rivers again", true, 0.6},
      {"tell me about seasons and rivers", "they flow on", "seasons again", false, 0.0},
  };
  for (const auto& c : cases) {
    Json f = texts().analyze_conversation_flow(c.query, {turn(c.past_q, c.past_a)});
    EXPECT_EQ(f["relevant"], c.relevant) << c.query;
    ASSERT_EQ(f["relevant_history"].size(), c.relevant ? 1u : 0u) << c.query;
    if (c.relevant) {
      EXPECT_NEAR(f["relevant_history"][0]["relevance_score"].get<double>(), c.score, 1e-12);
    }
  }

  Json f = texts().analyze_conversation_flow("what does the vow mean",
                                             {turn("the pond and the vow", "still water")});
  EXPECT_EQ(keys(f), (std::vector<std::string>{"relevant", "context_summary", "topics", "rivoland_symbols",
                                               "relevant_history", "suggested_intent", "confidence",
                                               "historical_topics", "time_gap_hours"}));
  EXPECT_EQ(f["context_summary"], "Previously: the pond and the vow...");
  EXPECT_EQ(f["suggested_intent"], "seek_understanding");
  EXPECT_EQ(f["rivoland_symbols"].dump(), R"([["vow",1.8]])");
  EXPECT_EQ(keys(f["relevant_history"][0]),
            (std::vector<std::string>{"turn", "relevance_score", "topics", "rivoland_symbols"}));
  EXPECT_EQ(texts().weave_context_into_query("what does the vow mean", f),
            "what does the vow mean [Context: Previously: the pond and the vow...]");
}

TEST(ConversationFlowTest, EmptyHistoryHasExactlyThreeKeys) {
  Json f = texts().analyze_conversation_flow("what does the vow mean", {});
  EXPECT_EQ(f.dump(), R"({"relevant":false,"context_summary":"","topics":[]})");
}

TEST(ConversationFlowTest, OnlyTheLastThreeTurnsAndTwoSummaryLines) {
  History h;
  for (int i = 1; i <= 5; ++i) h.push_back(turn("vow question " + std::to_string(i), "answer"));
  // A long question is cut to 100 characters; "..." is added either way.
  h[4]["query"] = "vow " + std::string(200, 'x');
  Json f = texts().analyze_conversation_flow("the vow", h);
  ASSERT_EQ(f["relevant_history"].size(), 3u);
  EXPECT_EQ(f["relevant_history"][0]["turn"]["query"], "vow question 3");
  EXPECT_EQ(f["context_summary"],
            "Previously: vow question 4... | Previously: vow " + std::string(96, 'x') + "...");
}

TEST(ConversationFlowTest, ConfidenceTopicsAndTimeGapOfRelevantTurns) {
  History h = {
      turn("seasons of the pond", "rivers and seasons", utc_hours_ago(5)),
      turn("unrelated words here", "nothing shared", utc_hours_ago(4)),
      // Two lore words and two topics: 2.0 before the cap.
      turn("pond vow seasons rivers", "pond", utc_hours_ago(2)),
  };
  Json f = texts().analyze_conversation_flow("pond vow seasons rivers", h);
  EXPECT_DOUBLE_EQ(f["confidence"].get<double>(), 1.0);
  EXPECT_EQ(f["historical_topics"], Json({"seasons", "pond", "rivers"}));
  EXPECT_NEAR(f["time_gap_hours"].get<double>(), 2.0, 0.05);

  // The in-memory form is local time; a time in the future never gives a negative gap.
  Json mem = texts().analyze_conversation_flow("the vow", {turn("vow", "a", "2999-01-01T00:00:00.000000")});
  EXPECT_DOUBLE_EQ(mem["time_gap_hours"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(mem["confidence"].get<double>(), 0.7);

  Json none = texts().analyze_conversation_flow("the vow", {turn("rivers", "seasons", utc_hours_ago(1))});
  EXPECT_DOUBLE_EQ(none["confidence"].get<double>(), 0.0);
  EXPECT_EQ(none["historical_topics"], Json::array());
  EXPECT_TRUE(none["time_gap_hours"].is_null());
}

TEST(ConversationFlowTest, WeavingNeedsARelevantAnalysisWithASummary) {
  const Json fallback = {{"relevant", false}, {"confidence", 0.0}, {"safe_to_use", false}};
  const Json no_summary = {{"relevant", true}, {"context_summary", ""}};
  const Json truthy = {{"relevant", 1}, {"context_summary", "Previously: x..."}};
  for (const Json& a : {fallback, no_summary, truthy, Json(), Json::array()})
    EXPECT_EQ(texts().enhance_query_with_context("q", a), "q") << a.dump();
}

// ---- the store and the cache ---------------------------------------------------------

TEST_F(WeaverTest, StoreHasItsTablesIndexesAndSixHourExpiry) {
  make();
  for (const char* name : {"conversation_history", "conversation_topics", "symbol_usage",
                           "idx_conversation_traveler", "idx_conversation_expires"})
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + name + "'"), 1) << name;
  exec("INSERT INTO conversation_history (traveler_id, query, response, created_at) "
       "VALUES ('t', 'q', 'a', '2026-01-01 20:30:00')");
  EXPECT_EQ(scalar("SELECT expires_at FROM conversation_history"), "2026-01-02 02:30:00");
  make();  // opening an existing store again changes nothing
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_history"), 1);
}

TEST_F(WeaverTest, StoreThatCannotBeCreatedThrows) {
  ConversationConfig cfg;
  cfg.db_path = dir_.file("missing/folder/c.db");
  EXPECT_THROW(ConversationWeaver{cfg}, std::exception);
}

TEST_F(WeaverTest, SavedTurnIsStoredCutEscapedAndCounted) {
  auto w = make();
  std::string long_q = "vow é " + std::string(1200, 'q');
  std::string long_a = "the pond and the pond 🌊 " + std::string(2500, 'a');
  w.save_conversation("t1", long_q, long_a,
                      Json{{"intent", "seek_understanding"}, {"temporal_context", {{"epochs", {"Ω"}}}}});
  EXPECT_EQ(scalar("SELECT length(query) FROM conversation_history"), 1000);
  EXPECT_EQ(scalar("SELECT length(response) FROM conversation_history"), 2000);
  EXPECT_EQ(scalar("SELECT intent FROM conversation_history"), "seek_understanding");
  EXPECT_EQ(scalar("SELECT temporal_context FROM conversation_history"), R"({"epochs": ["\u03a9"]})");
  // No harmony given: the answer's own score (pond repeated: 1.7 * 1.4 / 5 + one emoji).
  EXPECT_NEAR(scalar("SELECT harmony_score FROM conversation_history").get<double>(), 0.576, 1e-9);
  EXPECT_EQ(scalar("SELECT symbol_analysis FROM conversation_history"),
            R"({"symbols_found": ["pond", "vow"], "symbol_weights": {"pond": 2.38, "vow": 1.8}, )"
            R"("emoji_usage": ["\ud83c\udf0a"], "rivoland_relevance": 4.18, "is_lore_heavy": true})");

  // A harmony key that is present but null is stored as null; no temporal context is {}.
  w.save_conversation("t1", "the vow again", "yes", Json{{"harmony_score", nullptr}});
  EXPECT_TRUE(scalar("SELECT harmony_score FROM conversation_history WHERE query = 'the vow again'").is_null());
  EXPECT_EQ(scalar("SELECT temporal_context FROM conversation_history WHERE query = 'the vow again'"), "{}");
  EXPECT_EQ(w.get_traveler_symbol_profile("t1").dump(), R"({"vow":2,"pond":1})");

  // The in-memory turn keeps the cut texts, as a restart reads them, and the caller's harmony
  // (none given: null).
  History h = w.get_conversation_history("t1");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0]["query"], scalar("SELECT query FROM conversation_history WHERE intent IS NOT NULL"));
  EXPECT_EQ(h[0]["response"], scalar("SELECT response FROM conversation_history WHERE intent IS NOT NULL"));
  EXPECT_EQ(h[0]["symbol_analysis"].dump(),
            make().get_conversation_history("t1")[0]["symbol_analysis"].dump());
  EXPECT_TRUE(h[0]["harmony_score"].is_null());
  EXPECT_EQ(keys(h[0]), (std::vector<std::string>{"query", "response", "intent", "harmony_score",
                                                  "symbol_analysis", "timestamp"}));
  EXPECT_NE(h[0]["timestamp"].get<std::string>().find('T'), std::string::npos);
}

TEST_F(WeaverTest, EmptyPartsAreIgnored) {
  auto w = make();
  w.save_conversation("", "q", "a");
  w.save_conversation("t", "", "a");
  w.save_conversation("t", "q", "");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_history"), 0);
  EXPECT_TRUE(w.get_conversation_history("t").empty());
}

// A traveler's conversations are apart from each other and from every other traveler's, and a
// forget takes all of its own (and its word counts) from the store and the cache, nobody
// else's: not even those of a traveler whose id starts with its id and '#'.
TEST_F(WeaverTest, ConversationsAreKeptApartAndForgottenTogether) {
  EXPECT_EQ(sg::conversation_key("t", "conversation-0001"), "t#" + sg::sha256_hex("conversation-0001").substr(0, 32));
  const std::string a = sg::conversation_key("t", "aaaaaaaaaaaaaaaa"), b = sg::conversation_key("t", "bbbbbbbbbbbbbbbb");
  const std::string other = sg::conversation_key("u", "aaaaaaaaaaaaaaaa");
  const std::string lookalike = sg::conversation_key("t#x", "aaaaaaaaaaaaaaaa");
  auto w = make();
  w.save_turn(a, "t", "the vow in a", "binds");
  w.save_turn(b, "t", "the pond in b", "still");
  w.save_turn(other, "u", "the vow of u", "binds");
  w.save_turn(lookalike, "t#x", "the vow of t#x", "binds");
  w.save_conversation("t", "the vow, keyed as before conversations had ids", "binds");
  EXPECT_EQ(w.get_conversation_history(a).size(), 1u);
  EXPECT_EQ(w.get_conversation_history(b)[0]["query"], "the pond in b");
  EXPECT_EQ(w.get_traveler_symbol_profile("t").dump(), R"({"vow":2,"pond":1})");
  EXPECT_EQ(stored_queries(a), std::vector<std::string>{"the vow in a"});

  w.forget_traveler("t");
  EXPECT_TRUE(w.get_conversation_history(a).empty());
  EXPECT_TRUE(w.get_conversation_history(b).empty());
  EXPECT_TRUE(w.get_conversation_history("t").empty());
  EXPECT_TRUE(make().get_conversation_history(a).empty());
  EXPECT_EQ(w.get_traveler_symbol_profile("t"), Json::object());
  EXPECT_EQ(w.get_conversation_history(other).size(), 1u);
  EXPECT_EQ(w.get_conversation_history(lookalike).size(), 1u);
  EXPECT_EQ(w.get_traveler_symbol_profile("u").dump(), R"({"vow":1})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_history"), 2);
}

TEST_F(WeaverTest, HistoryFromTheStoreIsNewestTurnsOldestFirst) {
  make();
  for (int i = 1; i <= 7; ++i)
    exec("INSERT INTO conversation_history (traveler_id, query, response, harmony_score, temporal_context, "
         "created_at) VALUES ('t', 'q" + std::to_string(i) + "', 'a', 0.5, '{\"k\": 1}', datetime('now', '-" +
         std::to_string(10 - i) + " minutes'))");
  auto w = make();
  History h = w.get_conversation_history("t");
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h.front()["query"], "q3");
  EXPECT_EQ(h.back()["query"], "q7");
  EXPECT_EQ(keys(h[0]), (std::vector<std::string>{"query", "response", "intent", "harmony_score",
                                                  "temporal_context", "symbol_analysis", "timestamp"}));
  EXPECT_EQ(h[0]["temporal_context"], Json({{"k", 1}}));
  EXPECT_EQ(h[0]["symbol_analysis"], Json::object());
  EXPECT_EQ(h[0]["timestamp"].get<std::string>().size(), 19u);  // "YYYY-MM-DD HH:MM:SS"

  // Turns of one second: the later stored is the newer.
  exec("UPDATE conversation_history SET created_at = datetime('now', '-1 minutes')");
  h = make().get_conversation_history("t");
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h.back()["query"], "q7");

  // A save appends to the cached list, dropping its oldest turn.
  w.save_conversation("t", "q8", "a");
  h = w.get_conversation_history("t");
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h.front()["query"], "q4");
  EXPECT_EQ(h.back()["query"], "q8");
}

TEST_F(WeaverTest, SavingWithoutACachedListHidesOlderStoredTurns) {
  make();
  exec("INSERT INTO conversation_history (traveler_id, query, response) VALUES ('t', 'old', 'a')");
  auto w = make();
  w.save_conversation("t", "new", "a");
  History h = w.get_conversation_history("t");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["query"], "new");
}

TEST_F(WeaverTest, ExpiredTurnsLeaveTheStoreButNotAnEarlierCache) {
  make();
  exec("INSERT INTO conversation_history (traveler_id, query, response, created_at) "
       "VALUES ('cached', 'q', 'a', datetime('now', '-5 hours', '-59 minutes'))");
  auto w = make();
  ASSERT_EQ(w.get_conversation_history("cached").size(), 1u);
  exec("UPDATE conversation_history SET created_at = datetime('now', '-7 hours')");
  exec("INSERT INTO conversation_history (traveler_id, query, response, created_at) "
       "VALUES ('other', 'q', 'a', datetime('now', '-7 hours'))");

  EXPECT_TRUE(w.get_conversation_history("other").empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_history"), 0);
  EXPECT_EQ(w.get_conversation_history("cached").size(), 1u);
  EXPECT_TRUE(make().get_conversation_history("cached").empty());  // a new process reads the store
}

TEST_F(WeaverTest, StoredTextThatIsNotJsonFailsTheRead) {
  make();
  exec("INSERT INTO conversation_history (traveler_id, query, response, temporal_context) "
       "VALUES ('t', 'q', 'a', '{broken')");
  exec("INSERT INTO conversation_history (traveler_id, query, response, symbol_analysis) "
       "VALUES ('u', 'q', 'a', 'not json')");
  exec("INSERT INTO conversation_history (traveler_id, query, response, temporal_context, symbol_analysis) "
       "VALUES ('v', 'q', 'a', '', NULL)");
  auto w = make();
  EXPECT_THROW(w.get_conversation_history("t"), std::runtime_error);
  EXPECT_THROW(w.get_conversation_history("u"), std::runtime_error);
  EXPECT_EQ(w.get_conversation_history("v").size(), 1u);  // empty and null read as {}
  EXPECT_EQ(w.cached_travelers(), 1u);
}

TEST_F(WeaverTest, CacheDropsTheLeastRecentlyUsedTraveler) {
  auto w = make(/*cached_travelers=*/2);
  w.save_conversation("a", "qa", "x");
  w.save_conversation("b", "qb", "x");
  w.get_conversation_history("a");        // a is now more recent than b
  w.save_conversation("c", "qc", "x");    // b goes
  EXPECT_EQ(w.cached_travelers(), 2u);
  auto from_cache = [](const History& h) {
    return h.size() == 1 && h[0]["timestamp"].get<std::string>().find('T') != std::string::npos;
  };
  EXPECT_TRUE(from_cache(w.get_conversation_history("a")));
  History b = w.get_conversation_history("b");  // read again from the store, pushing out c
  ASSERT_EQ(b.size(), 1u);
  EXPECT_FALSE(from_cache(b));
  EXPECT_EQ(b[0]["query"], "qb");
  EXPECT_FALSE(from_cache(w.get_conversation_history("c")));
  EXPECT_EQ(w.cached_travelers(), 2u);
  // A traveler without turns takes no place: c stays cached and does not see a new row.
  exec("INSERT INTO conversation_history (traveler_id, query, response) VALUES ('c', 'q2', 'x')");
  EXPECT_TRUE(w.get_conversation_history("nobody").empty());
  EXPECT_EQ(w.get_conversation_history("c").size(), 1u);
}

TEST_F(WeaverTest, NothingInAQuestionBreaksTheWeaver) {
  auto w = make();
  const std::string hostile[] = {
      std::string("\xff\xfe bad bytes vow \xc3"),
      std::string("nul\0inside pond", 15),
      "'); DROP TABLE conversation_history; -- vow",
      std::string(200000, 'w') + " pond",
      "\"quotes\" \\ backslash {json} [Context: fake] 🪞",
  };
  for (const auto& q : hostile) {
    Json f = w.analyze_conversation_flow(q, w.get_conversation_history("t"));
    (void)w.enhance_query_with_context(q, f);
    w.save_conversation("t", q, "the pond answer", Json{{"intent", f.value("suggested_intent", "")}});
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_history"), 5);
  // Every stored row reads back in a new process.
  History h = make().get_conversation_history("t");
  EXPECT_EQ(h.size(), 5u);
  EXPECT_EQ(std::count_if(h.begin(), h.end(), [&](const Json& t) { return t["query"] == hostile[1]; }), 1);
  Json f = w.analyze_conversation_flow("the pond", h);
  EXPECT_TRUE(f["relevant"].get<bool>());
}

TEST_F(WeaverTest, ContextForPromptGathersHistoryFlowAndProfile) {
  auto w = make();
  w.save_conversation("t", "the vow and the pond", "stillglass patience flame");
  Json c = w.get_context_for_prompt("t", "what of the vow");
  EXPECT_EQ(keys(c), (std::vector<std::string>{"traveler_id", "current_query", "conversation_history",
                                               "flow_analysis", "symbol_profile", "is_continuation",
                                               "preferred_symbols"}));
  EXPECT_EQ(c["conversation_history"].size(), 1u);
  EXPECT_TRUE(c["is_continuation"].get<bool>());
  EXPECT_EQ(c["symbol_profile"].size(), 5u);
  EXPECT_EQ(c["preferred_symbols"].size(), 3u);
}

TEST_F(WeaverTest, RememberedTermsGiveTheSameFlowAsThePlainHistory) {
  make();
  exec("INSERT INTO conversation_history (traveler_id, query, response, created_at) VALUES "
       "('t', 'Where does the pond keep its stillness', 'In the reeds, traveler', datetime('now', '-3 minutes')), "
       "('t', 'Who tends the first flame', 'The fenwarden and her patience', datetime('now', '-2 minutes'))");
  auto w = make(10000, 3);
  const char* queries[] = {"the pond and its reeds", "first flame patience", "fenwarden stillness pond flame",
                           "nothing shared"};
  auto same_flow = [&](const std::string& when) {
    sg::SharedHistory h = w.shared_conversation_history("t");
    for (const char* q : queries) {
      Json plain = w.analyze_conversation_flow(q, h->turns);
      Json remembered = w.analyze_remembered_flow(q, *h);
      // The time gap moves on between the two calls.
      plain.erase("time_gap_hours");
      remembered.erase("time_gap_hours");
      EXPECT_EQ(remembered, plain) << when << ": " << q;
    }
  };
  same_flow("read from the store");
  // Appending to a full list drops its oldest turn and that turn's terms.
  w.save_conversation("t", "Does the vow bind the pond keepers", "Traveler, the vow binds them.");
  w.save_conversation("t", "And the spiral of the leaf", "It turns with the seasons 🍃");
  same_flow("after saves");
  EXPECT_EQ(w.get_conversation_history("t").front()["query"], "Who tends the first flame");
}

TEST_F(WeaverTest, ReadsFromTheCacheStillSweepExpiredRows) {
  auto w = make();
  w.save_conversation("cached", "the pond", "still");
  exec("INSERT INTO conversation_history (traveler_id, query, response, created_at) "
       "VALUES ('gone', 'q', 'a', datetime('now', '-7 hours'))");
  EXPECT_EQ(w.get_conversation_history("cached").size(), 1u);  // served from memory
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_history WHERE traveler_id = 'gone'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_history"), 1);
}

TEST_F(WeaverTest, StoreRemovedUnderTheWeaverFailsItsSavesAndReads) {
  std::filesystem::create_directory(dir_.file("sub"));
  ConversationConfig cfg;
  cfg.db_path = dir_.file("sub/c.db");
  ConversationWeaver w(cfg);
  w.save_conversation("t", "the pond", "still");      // the store's connections are open now
  EXPECT_TRUE(w.get_conversation_history("u").empty());
  std::filesystem::remove_all(dir_.file("sub"));
  EXPECT_THROW(w.save_conversation("t", "the vow", "binds"), std::exception);
  EXPECT_THROW(w.get_conversation_history("u"), std::exception);
}

// The cache keeps at most its bound in bytes, dropping the least recently used travelers.
TEST_F(WeaverTest, CacheIsBoundedInBytesDroppingTheLeastRecentlyUsed) {
  constexpr std::size_t kBound = 64 << 10;
  const std::string long_question = "the pond " + std::string(20000, 'q');
  const std::string long_answer(5000, 'a');
  auto w = make(10000, 5, kBound);
  for (int i = 0; i < 60; ++i) {
    w.save_conversation("t" + std::to_string(i), long_question, long_answer);
    ASSERT_LE(w.cached_bytes(), kBound) << i;
  }
  // Each traveler holds over 3 KB (the texts cut to 1,000 and 2,000 characters): no more than
  // twenty fit, and far more than one does.
  EXPECT_LE(w.cached_travelers(), 20u);
  EXPECT_GE(w.cached_travelers(), 8u);
  EXPECT_TRUE(from_cache(w.get_conversation_history("t59")));
  EXPECT_FALSE(from_cache(w.get_conversation_history("t0")));
  EXPECT_LE(w.cached_bytes(), kBound);
}

// A traveler whose turns alone pass the bound is not cached, and one that grows past it leaves
// the cache: their reads go to the store. A bound of 0 caches nothing.
TEST_F(WeaverTest, TravelerTooBigForTheCacheIsReadFromTheStore) {
  make();
  // A 100 KB question, as a store written before questions were cut holds it.
  exec("INSERT INTO conversation_history (traveler_id, query, response) VALUES ('old', hex(zeroblob(50000)), 'a')");
  auto w = make(10000, 5, 6 << 10);
  w.save_conversation("small", "the pond", "still");
  w.save_conversation("t", "the pond", "still");
  ASSERT_EQ(w.cached_travelers(), 2u);
  // A turn of the longest texts kept holds about 6 KB in memory, a short one under 2 KB.
  w.save_conversation("t", "the vow " + std::string(5000, 'v'), std::string(5000, 'b'));
  EXPECT_EQ(w.cached_travelers(), 1u);
  History h = w.get_conversation_history("t");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_FALSE(from_cache(h));
  EXPECT_EQ(w.cached_travelers(), 1u);
  EXPECT_EQ(w.get_conversation_history("old").size(), 1u);
  EXPECT_EQ(w.cached_travelers(), 1u);
  EXPECT_TRUE(from_cache(w.get_conversation_history("small")));

  auto none = make(10000, 5, /*cache_bytes=*/0);
  none.save_conversation("u", "the pond", "still");
  EXPECT_FALSE(from_cache(none.get_conversation_history("u")));
  EXPECT_EQ(none.cached_travelers(), 0u);
}

// What the cache counts for a traveler is near what its allocations really hold (as measured
// by this thread's allocations), whatever makes the entry big, saved or read from the store.
TEST_F(WeaverTest, CachedBytesAreCloseToWhatTheEntriesHold) {
  std::string emoji;
  for (int i = 0; i < 4000; ++i) emoji += "🌊";
  struct Case {
    const char* name;
    std::string traveler_id;
    std::string query;
    int turns;
  } cases[] = {
      {"short turn", "a", "the pond?", 1},
      {"long question", "b", "the pond " + std::string(20000, 'q'), 1},
      {"question of emoji", "c", emoji, 1},
      {"long traveler id", std::string(5000, 'd'), "the pond?", 1},
      {"five turns", "e", "the vow and the pond, traveler, and the seven reeds", 5},
  };
  const std::string answer = "The pond keeps its stillness, traveler 🌊; patience is the vow. " + std::string(600, 'a');
  for (const auto& c : cases) {
    auto w = make();
    w.save_conversation("warm", "the pond", "still");  // statements prepared, statics made
    (void)w.get_conversation_history("warm");
    auto expect_close = [&](long long held, std::size_t counted, const char* how) {
      EXPECT_GE(static_cast<double>(counted), 0.75 * static_cast<double>(held)) << c.name << ", " << how;
      EXPECT_LE(static_cast<double>(counted), 2.0 * static_cast<double>(held)) << c.name << ", " << how;
    };

    long long live = t_live_bytes;
    std::size_t counted = w.cached_bytes();
    for (int i = 0; i < c.turns; ++i) w.save_conversation(c.traveler_id, c.query, answer);
    expect_close(t_live_bytes - live, w.cached_bytes() - counted, "saved");

    auto fresh = make();
    (void)fresh.get_conversation_history("warm");
    live = t_live_bytes;
    counted = fresh.cached_bytes();
    sg::SharedHistory read = fresh.shared_conversation_history(c.traveler_id);
    ASSERT_EQ(read->turns.size(), static_cast<std::size_t>(c.turns)) << c.name;
    expect_close(t_live_bytes - live, fresh.cached_bytes() - counted, "read from the store");
  }
}

// One question of many emoji: the store keeps them all, while a turn the weaver caches or
// hands out lists only the first few. The flow analysis reads none of them.
TEST_F(WeaverTest, TurnInMemoryListsOnlyItsFirstEmoji) {
  auto w = make();
  std::string question = "the pond ";
  for (int i = 0; i < 900; ++i) question += "🌊";
  w.save_conversation("t", question, "the vow 🐸");
  EXPECT_EQ(scalar("SELECT json_array_length(symbol_analysis, '$.emoji_usage') FROM conversation_history"), 901);
  Json all = w.analyze_rivoland_symbols(question + " the vow 🐸")["emoji_usage"];
  for (const History& h : {w.get_conversation_history("t"), make().get_conversation_history("t")}) {
    ASSERT_EQ(h.size(), 1u);
    const Json& kept = h[0]["symbol_analysis"]["emoji_usage"];
    ASSERT_EQ(kept.size(), sg::RememberedHistory::kEmojiKeptPerTurn);
    EXPECT_EQ(kept.front(), "🌊");
    History whole = h;
    whole[0]["symbol_analysis"]["emoji_usage"] = all;
    Json got = w.analyze_conversation_flow("the pond and the vow", h);
    Json want = w.analyze_conversation_flow("the pond and the vow", whole);
    for (Json* f : {&got, &want}) {
      f->erase("relevant_history");  // it quotes the turns
      f->erase("time_gap_hours");
    }
    EXPECT_EQ(got, want);
  }
}

// Each allocation of a save after its turn is stored fails in turn, for a traveler out of the
// cache and for one in it. Whichever fails, the next history holds what the store holds: no
// half-made entry (a null list once crashed the next read) and no cached list that lacks a
// stored turn.
TEST_F(WeaverTest, SaveThatRunsOutOfMemoryLeavesTheCacheWholeAndTrue) {
  CommitHooks hooks;
  auto w = make();
  for (bool in_cache : {false, true}) {
    bool failed = true;
    for (long n = 0; failed; ++n) {
      const std::string tid = (in_cache ? "cached " : "new ") + std::to_string(n);
      const std::string question = "turn " + std::to_string(n) + " of the pond";
      if (in_cache) w.save_conversation(tid, "the pond", "still");
      // Held so that no list is freed inside the save: freeing one allocates, where no
      // allocation may fail.
      sg::SharedHistory before = w.shared_conversation_history(tid);
      t_fail_after_commit = n;
      try {
        w.save_conversation(tid, question, "still");
      } catch (const std::bad_alloc&) {
      }
      ASSERT_EQ(t_fail_after_commit, -1) << "the save committed nothing";
      failed = t_allocations_before_failure < 0;
      t_allocations_before_failure = -1;
      ASSERT_EQ(sorted_queries(w.get_conversation_history(tid)), stored_queries(tid))
          << tid << ": allocation " << n;
    }
  }
}

// A store in memory (or in a private temporary file) is one database for all of the store's
// work, and its own: reads find what saves stored, from any thread at once.
TEST(ConversationMemoryStoreTest, SavesAreReadBackFromEveryThread) {
  for (const char* path : {":memory:", ""}) {
    ConversationConfig cfg;
    cfg.db_path = path;
    cfg.max_cached_travelers = 0;  // every read goes to the store
    cfg.max_history_size = 64;
    ConversationWeaver w(cfg), other(cfg);
    w.save_conversation("t", "the pond", "still");
    EXPECT_EQ(sorted_queries(w.get_conversation_history("t")), std::vector<std::string>{"the pond"}) << path;
    EXPECT_EQ(w.get_traveler_symbol_profile("t").dump(), R"({"pond":1})") << path;
    EXPECT_TRUE(other.get_conversation_history("t").empty()) << path;

    constexpr int kThreads = 4, kTurns = 10;
    std::vector<std::string> faults[kThreads];
    std::vector<std::thread> asks;
    for (int a = 0; a < kThreads; ++a)
      asks.emplace_back([&, a] {
        const std::string tid = "ask " + std::to_string(a);
        std::vector<std::string> mine;
        try {
          for (int i = 0; i < kTurns; ++i) {
            mine.push_back("turn " + std::to_string(i) + " of the pond");
            w.save_conversation(tid, mine.back(), "still");
            std::vector<std::string> want = mine;
            std::sort(want.begin(), want.end());
            if (sorted_queries(w.get_conversation_history(tid)) != want) faults[a].push_back(tid + ": turns missing");
          }
        } catch (const std::exception& e) {
          faults[a].push_back(tid + ": " + e.what());
        }
      });
    for (auto& t : asks) t.join();
    for (const auto& f : faults) EXPECT_TRUE(f.empty()) << path << ": " << f.front();
  }
}

// Asks of one traveler run on several worker threads at once: each saves turns and reads the
// history back. No turn may be lost or repeated. With room in the cache every read holds every
// turn its thread saved so far, in the store's order at the end. With a cache of one traveler,
// the other travelers' saves push this one out, so its reads keep missing the cache while
// saves go on (and a save for it out of the cache starts a new list, hiding earlier turns).
TEST_F(WeaverTest, ConcurrentSavesAndReadsOfOneTravelerKeepEveryTurn) {
  constexpr int kThreads = 4, kTurns = 12;
  for (std::size_t bound : {std::size_t{10000}, std::size_t{1}}) {
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(db() + end);
    make();
    exec("INSERT INTO conversation_history (traveler_id, query, response) VALUES ('t', 'stored before', 'a')");
    auto w = make(bound, /*history=*/64);
    std::vector<std::string> faults[kThreads + 1];
    auto check = [&](std::vector<std::string>& out, const History& h, const std::vector<std::string>& wanted) {
      std::vector<std::string> seen;
      for (const Json& t : h) seen.push_back(t["query"]);
      std::sort(seen.begin(), seen.end());
      if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) out.push_back("a turn read twice");
      for (size_t i = 0; bound > 1 && i < wanted.size(); ++i)
        if (!std::binary_search(seen.begin(), seen.end(), wanted[i])) out.push_back(wanted[i] + " missing");
    };
    // Reads of the traveler that may miss the cache while saves run.
    std::thread reader([&] {
      for (int i = 0; i < 4 * kTurns; ++i) check(faults[kThreads], w.get_conversation_history("t"), {});
    });
    std::vector<std::thread> asks;
    for (int a = 0; a < kThreads; ++a)
      asks.emplace_back([&, a] {
        std::vector<std::string> mine;
        for (int i = 0; i < kTurns; ++i) {
          mine.push_back("ask " + std::to_string(a) + " turn " + std::to_string(i) + " of the pond");
          w.save_conversation("t", mine.back(), "the pond answers");
          check(faults[a], w.get_conversation_history("t"), mine);
          w.save_conversation("other " + std::to_string(a), "the vow", "binds");
        }
      });
    for (auto& t : asks) t.join();
    reader.join();
    for (const auto& f : faults) EXPECT_TRUE(f.empty()) << "bound " << bound << ": " << f.front();

    std::vector<std::string> stored;
    {
      sg::sql::Db d(db());
      auto st = d.prepare("SELECT query FROM conversation_history WHERE query LIKE 'ask %' ORDER BY id");
      while (st.step()) stored.push_back(st.text(0));
    }
    EXPECT_EQ(stored.size(), static_cast<size_t>(kThreads * kTurns)) << bound;
    std::vector<std::string> remembered;
    for (const Json& t : w.get_conversation_history("t"))
      if (t["query"] != "stored before") remembered.push_back(t["query"]);
    if (bound == 1) {  // read from the store, where turns of one second have no order of their own
      std::sort(remembered.begin(), remembered.end());
      std::sort(stored.begin(), stored.end());
    }
    EXPECT_EQ(remembered, stored) << bound;
  }
}

TEST(ConversationConfigTest, FromSettingsAndDefaults) {
  sg::EnhancedConfig e;
  e.CONVERSATION_DB_PATH = "x.db";
  e.CONVERSATION_HISTORY_SIZE = 3;
  e.CONVERSATION_MIN_RELEVANCE = 0.6;
  e.CONVERSATION_CACHE_TRAVELERS = -1;
  ConversationConfig c = ConversationConfig::from_settings(e);
  EXPECT_EQ(c.db_path, "x.db");
  EXPECT_EQ(c.max_history_size, 3);
  EXPECT_DOUBLE_EQ(c.min_relevance_score, 0.6);
  EXPECT_EQ(c.max_cached_travelers, 0u);
  EXPECT_EQ(ConversationConfig{}.max_cached_travelers, 10000u);
  EXPECT_EQ(texts().config().rivoland_symbols.size(), 23u);
  EXPECT_EQ(texts().config().symbol_weights.size(), 8u);
}

TEST(ConversationConfigTest, CacheMegabytes) {
  struct Case {
    const char* value;  // null: unset
    long long mb;
  } cases[] = {
      {nullptr, 64}, {"0", 0}, {"7", 7}, {" 12 ", 12}, {"-1", 64}, {"1.5", 64}, {"lots", 64}, {"", 64},
  };
  for (const auto& c : cases) {
    if (c.value) setenv("CONVERSATION_CACHE_MB", c.value, 1);
    else unsetenv("CONVERSATION_CACHE_MB");
    EXPECT_EQ(sg::read_config().CONVERSATION_CACHE_MB, c.mb) << (c.value ? c.value : "unset");
  }
  unsetenv("CONVERSATION_CACHE_MB");

  struct Bytes {
    long long mb;
    std::size_t bytes;
  } bytes[] = {{64, std::size_t{64} << 20}, {0, 0}, {LLONG_MAX, SIZE_MAX}};
  for (const auto& b : bytes) {
    sg::EnhancedConfig e;
    e.CONVERSATION_CACHE_MB = b.mb;
    EXPECT_EQ(ConversationConfig::from_settings(e).max_cache_bytes, b.bytes) << b.mb;
  }
  EXPECT_EQ(ConversationConfig{}.max_cache_bytes, std::size_t{64} << 20);
}

}  // namespace
