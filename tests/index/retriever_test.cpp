/*
 * Checks what Retriever::multi_arc returns for scrolls loaded with set_index into a full-text or
 * memory ScrollIndex. It covers the order set by preferred series, recency and BM25, the score
 * floor and final cut from RetrieverLimits, pins and depth, and the chunk windows. It also covers
 * the echo chunk for empty results, answers that stay the same with and without the candidate
 * cache and while writes race, and reading limits from the environment. The helper make gives
 * every Retriever the fixed clock kNow, so recency factors are the same on every run. The helper
 * run captures standard output and parses the one debug line that multi_arc prints.
 */
#include "index/retriever.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "index/index_fixture.h"
#include "util/text.h"

namespace sg::index {
namespace {

using testing::TempRoot;

// The fixed clock value returned by every Retriever built here; row timestamps are placed relative
// to it, and kDay is one day in seconds.
constexpr double kNow = 1.8e9;
constexpr double kDay = 86400.0;

// The braces fill the fields in the order TOPK_RAW, TOPK_FINAL, MIN_SCORE, which RetrieverSettings
// reads back by name; the defaults are 120, 48 and 0.20.
RetrieverLimits limits(long long raw = 120, long long final_ = 48, double min_score = 0.20) {
  return RetrieverLimits{raw, final_, min_score};
}

Retriever make(ScrollIndex& idx, RetrieverLimits l = limits()) {
  return Retriever(Config{}, idx, l, [] { return kNow; });
}

// A timestamp of 0 stands for an ancient scroll that gets no recency boost, while an empty series
// matches no preferred series.
Json row(const std::string& id, const std::string& body, const std::string& series = "",
         double ts = 0.0) {
  return Json{{"id", id}, {"text", body}, {"series", series}, {"ts", ts}};
}

std::vector<std::string> ids(const std::vector<RetrievalChunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.doc_id);
  return out;
}

// Runs multi_arc and returns the chunks together with its parsed debug line.
std::pair<std::vector<RetrievalChunk>, Json> run(const Retriever& r, const std::string& q,
                                                 const Json& hint) {
  ::testing::internal::CaptureStdout();
  // The debug line goes to standard output during this call, so the capture must enclose it.
  auto chunks = r.multi_arc(q, hint);
  std::string out = ::testing::internal::GetCapturedStdout();
  Json debug;
  for (const auto& line : text::split(out, "\n")) {
    // rfind with position 0 is a starts-with test; the last matching line wins, and if none
    // matches, debug stays null and the is_object check in the caller fails.
    if (line.rfind("{\"evt\": \"retriever.debug\"", 0) == 0) debug = Json::parse(line);
  }
  return {chunks, debug};
}

// ---- ranking --------------------------------------------------------------------------

TEST(MultiArc, FullTextRankingBySeriesRecencyThenBm25) {
  TempRoot root;
  ScrollIndex idx(root.db());
  // Each row tests one rule: ql has a series that is not preferred, future is stamped after kNow,
  // l_mid is 180 days old, qa_old has no time, f_new is one second old, and other lacks the term.
  idx.set_index(Json::array({
      row("ql", "lotus among many other quiet words of a long scroll about ponds and rain",
          "RIVO_QL"),
      row("future", "lotus lotus lotus lotus lotus", "", kNow + 1000),
      row("l_mid", "lotus ledger", "RIVO_L", kNow - 180 * kDay),
      row("qa_old", "lotus vow", "RIVO_QA"),
      row("f_new", "lotus pond", "RIVO_F", kNow - 1),
      row("other", "nothing to see"),
  }));
  // The lower-case "rivo_qa" still gives qa_old its 1.15, so series names are compared without
  // regard to case.
  Json hint = {{"keywords", Json::array()},
               {"prefer_series", {"rivo_qa", "RIVO_F", "RIVO_L"}},
               {"depth", "normal"}};
  auto [chunks, debug] = run(make(idx), "Lotus?", hint);

  // f_new 1.075*1.15, qa_old 1.15, l_mid 1.05*(1+0.15/e), then two ties at 1.0 in BM25 order.
  EXPECT_EQ(ids(chunks), (std::vector<std::string>{"f_new", "qa_old", "l_mid", "future", "ql"}));
  std::vector<double> scores;
  for (const auto& c : chunks) scores.push_back(c.score);
  // Scores are rounded to three places: 1.075 × 1.15 = 1.23625 gives 1.236, and 1.05 × (1 +
  // 0.15/e) ≈ 1.10794 gives 1.108.
  EXPECT_EQ(scores, (std::vector<double>{1.236, 1.15, 1.108, 1.0, 1.0}));

  ASSERT_TRUE(debug.is_object());
  std::vector<std::string> keys;
  for (auto& [k, v] : debug.items()) keys.push_back(k);
  // The comparison fixes the order of the keys as well as their set, so the debug object keeps its
  // insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"evt", "q", "pins", "raw", "deduped", "filtered",
                                            "final", "top_preview"}));
  EXPECT_EQ(debug["q"], "Lotus?");
  EXPECT_EQ(debug["pins"], Json::array());
  // Five of the six rows contain "lotus"; other does not.
  EXPECT_EQ(debug["raw"], 5);
  EXPECT_EQ(debug["final"], 5);
  EXPECT_EQ(debug["top_preview"][0], (Json{{"id", "f_new"}, {"title", "lotus pond"}, {"score", 1.236}}));

  // The floor and the final cut.
  auto [floored, dbg2] = run(make(idx, limits(120, 2, 1.1)), "lotus", hint);
  EXPECT_EQ(ids(floored), (std::vector<std::string>{"f_new", "qa_old"}));
  EXPECT_EQ(dbg2["deduped"], 5);
  EXPECT_EQ(dbg2["filtered"], 3);
  EXPECT_EQ(dbg2["final"], 2);
}

TEST(MultiArc, KeywordsAreLowerCasedPhrases) {
  TempRoot root;
  ScrollIndex idx(root.db());
  idx.set_index(Json::array({row("a", "the leaf of plenty fell"), row("b", "plenty of leaf")}));
  auto chunks = make(idx).multi_arc("", Json{{"keywords", {"Leaf of Plenty"}}});
  // Only a holds the words as one lower-cased phrase in order; b has the same words in another
  // order.
  EXPECT_EQ(ids(chunks), std::vector<std::string>{"a"});
  // Nothing matches the keywords and the question is empty: no echo either.
  EXPECT_TRUE(make(idx).multi_arc("  ", Json{{"keywords", {"ember"}}}).empty());
}

TEST(MultiArc, MemoryModeNeedsTwoOccurrences) {
  // A probe that answers false selects memory mode, and nothing is written under the path.
  ScrollIndex idx("unused.db", [] { return false; });
  idx.set_index(Json::array({
      row("once", "the pond", "RIVO_L", kNow - 1),  // 0.1 * 1.15 * 1.15 stays below 0.20
      row("thrice", "pond pond pond"),
      row("many", "pond pond pond pond pond pond pond pond pond pond pond pond"),
  }));
  Json hint = {{"prefer_series", {"RIVO_L"}}, {"pins", {"once"}}};  // pins ignored here
  auto [chunks, debug] = run(make(idx), "pond", hint);
  EXPECT_EQ(ids(chunks), (std::vector<std::string>{"many", "thrice"}));
  // Twelve occurrences give 1.0 and three give 0.3, which fits one tenth per occurrence capped at
  // 1.0.
  EXPECT_EQ(chunks[0].score, 1.0);
  EXPECT_EQ(chunks[1].score, 0.3);
  // raw counts once, although the floor then removes it.
  EXPECT_EQ(debug["raw"], 3);
  // The debug line reports the hint's pins even in memory mode, where they add no rows.
  EXPECT_EQ(debug["pins"], Json::array({"once"}));
}

// The ranking handed out beside the chunks: one entry per chunk in the same order, with the
// full-text score where the row came from the search, whatever the mode.
TEST(MultiArc, RankingMatchesTheChunks) {
  TempRoot root;
  ScrollIndex fts(root.db());
  ScrollIndex memory("unused.db", [] { return false; });
  const Json rows = Json::array({
      row("/s/RIVO_L1.md", "# Pond Rites\nthe pond pond pond and the long vow", "RIVO_L", kNow - kDay),
      row("/s/b.md", "# Still Pond\npond pond", ""),
      row("/s/pinned.md", "# Quiet Garden\nmoss and stone, the pond pond at its edge", ""),
      row("/s/none.md", "# Ember\nnothing here"),
  });
  fts.set_index(rows);
  memory.set_index(rows);
  struct Case {
    const char* name;
    ScrollIndex& idx;
    std::string query;
    Json hint;
    bool fts_scores;  // the search's rows carry their full-text score
  } cases[] = {
      {"full text, a pin the search finds too", fts, "pond", Json{{"pins", {"/s/pinned.md"}}}, true},
      {"memory mode", memory, "pond", Json::object(), false},
      {"nothing found: the echo has no entry", fts, "ember lantern zither", Json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ranking starts with a stale entry, so the checks below prove that multi_arc replaces its
    // contents rather than appending to them.
    std::vector<RankedCandidate> ranking{{"stale", "", "", 1.0, 9.0}};
    auto chunks = make(c.idx).multi_arc(c.query, c.hint, &ranking);
    // The echo chunk stands alone, and it must leave the ranking empty.
    if (!chunks.empty() && chunks[0].doc_id == kEchoDocId) {
      EXPECT_TRUE(ranking.empty());
      continue;
    }
    ASSERT_EQ(ranking.size(), chunks.size());
    ASSERT_FALSE(ranking.empty());
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(ranking[i].id, chunks[i].doc_id) << i;
      EXPECT_EQ(ranking[i].score, chunks[i].score) << i;
      EXPECT_EQ(ranking[i].fts_score.has_value(), c.fts_scores) << ranking[i].id;
      // Full-text scores from the search are negative, as SQLite's FTS5 bm25() returns them.
      if (ranking[i].fts_score) EXPECT_LT(*ranking[i].fts_score, 0.0) << ranking[i].id;
      if (ranking[i].id == "/s/RIVO_L1.md") {
        // The title is the first heading without its hashes, and the series comes from the row.
        EXPECT_EQ(ranking[i].title, "Pond Rites");
        EXPECT_EQ(ranking[i].series, "RIVO_L");
      }
    }
  }
}

// ---- pins -----------------------------------------------------------------------------

// 100 short scrolls that out-rank everything, and three long ones that the search's row limit
// (4 x 24 with a raw fetch of 48) leaves out.
class PinCorpus : public ::testing::Test {
 protected:
  void SetUp() override {
    Json rows = Json::array();
    // Short scrolls with three occurrences each out-rank the long ones below, which bury their
    // three occurrences among 120 filler words.
    for (int i = 0; i < 100; ++i) rows.push_back(row("/s/f" + std::to_string(i) + ".md", "pond pond pond"));
    std::string filler;
    for (int i = 0; i < 60; ++i) filler += " quiet word" + std::to_string(i);
    // Two files share the name RIVO_L025 but differ in timestamp, 2000 against 1000, and a third
    // has a longer name that begins with the same text.
    rows.push_back(row("/s/a/RIVO_L025.md", "# New\npond" + filler + " pond pond", "RIVO_L", 2000));
    rows.push_back(row("/s/b/RIVO_L025.md", "# Old\npond" + filler + " pond pond", "RIVO_L", 1000));
    rows.push_back(row("/s/RIVO_L0250.md", "# Near\npond" + filler + " pond pond", "RIVO_L", 3000));
    idx.set_index(rows);
  }

  bool has(const std::vector<RetrievalChunk>& chunks, const std::string& id) {
    for (const auto& c : chunks) {
      if (c.doc_id == id) return true;
    }
    return false;
  }

  TempRoot root;
  ScrollIndex idx{root.db()};
  // A raw size of 48 yields 4 × 24 = 96 search rows, and a final limit of 500 leaves every one of
  // them.
  Retriever r = make(idx, limits(48, 500));
};

TEST_F(PinCorpus, PinsByIdOrScrollName) {
  auto plain = r.multi_arc("pond", Json::object());
  EXPECT_EQ(plain.size(), 96u);
  EXPECT_FALSE(has(plain, "/s/a/RIVO_L025.md"));

  // A scroll name finds the most recently modified scroll of that file name.
  auto [named, debug] = run(r, "pond", Json{{"pins", {"RIVO_L025"}}});
  // 97 is the 96 search rows plus the one pinned scroll, which is appended after them.
  EXPECT_EQ(debug["raw"], 97);
  EXPECT_EQ(debug["pins"], Json::array({"RIVO_L025"}));
  ASSERT_EQ(named.size(), 97u);
  EXPECT_EQ(named.back().doc_id, "/s/a/RIVO_L025.md");
  EXPECT_EQ(named.back().score, 0.3);  // three occurrences; no recency for an ancient scroll
  // Neither the older scroll with the same file name nor the scroll whose name only begins with
  // the pin is pinned.
  EXPECT_FALSE(has(named, "/s/b/RIVO_L025.md"));
  EXPECT_FALSE(has(named, "/s/RIVO_L0250.md"));
  // A pin the search did not find has no full-text score.
  std::vector<RankedCandidate> ranking;
  r.multi_arc("pond", Json{{"pins", {"RIVO_L025"}}}, &ranking);
  ASSERT_EQ(ranking.size(), 97u);
  EXPECT_EQ(ranking.back().id, "/s/a/RIVO_L025.md");
  EXPECT_EQ(ranking.back().title, "New");
  EXPECT_FALSE(ranking.back().fts_score.has_value());
  EXPECT_TRUE(ranking.front().fts_score.has_value());

  // Exact ids keep working; unknown pins change nothing; the last pin found comes first.
  auto exact = r.multi_arc("pond", Json{{"pins", {"/s/b/RIVO_L025.md", "RIVO_L999", "/s/RIVO_L0250.md"}}});
  ASSERT_EQ(exact.size(), 98u);
  EXPECT_EQ(exact[96].doc_id, "/s/RIVO_L0250.md");
  EXPECT_EQ(exact[97].doc_id, "/s/b/RIVO_L025.md");
}

TEST_F(PinCorpus, PinFoundBySearchTooIsReturnedOnce) {
  auto chunks = r.multi_arc("pond", Json{{"pins", {"/s/f3.md"}}});
  EXPECT_EQ(chunks.size(), 96u);
  int n = 0;
  // The bool adds 1 for each chunk with this id.
  for (const auto& c : chunks) n += c.doc_id == "/s/f3.md";
  EXPECT_EQ(n, 1);
  EXPECT_EQ(chunks.front().score, 1.0);
}

TEST_F(PinCorpus, DeepQuestionsFetchTheFullRawSize) {
  Retriever small = make(idx, limits(8, 500));
  EXPECT_EQ(small.multi_arc("pond", Json{{"depth", "deep"}}).size(), 32u);   // 4 x 8
  // The depth is compared with its case, so "Deep" counts as a normal question, as a null hint
  // does.
  EXPECT_EQ(small.multi_arc("pond", Json{{"depth", "Deep"}}).size(), 96u);   // 4 x max(24, 4)
  EXPECT_EQ(small.multi_arc("pond", Json()).size(), 96u);
}

// ---- cache and concurrent readers ----------------------------------------------------

// A fixed index whose documents all differ in length and term counts, so that no two share a
// BM25 value and the order never rests on row numbers, which a rewrite changes.
Json fixed_rows() {
  // Each word count (i × (w + 3)) mod 7 and the i × 13 filler letters give every document its own
  // length and term counts.
  const std::vector<std::string> words = {"lotus", "pond", "ember", "vow", "ledger", "reed"};
  Json rows = Json::array();
  for (int i = 0; i < 30; ++i) {
    std::string body = "# Scroll " + std::to_string(i) + "\n";
    for (int w = 0; w < 6; ++w) {
      for (int n = 0; n < (i * (w + 3)) % 7; ++n) body += words[static_cast<size_t>(w)] + " ";
    }
    body += std::string(static_cast<size_t>(i) * 13, 'q');
    const char* series[] = {"RIVO_L", "RIVO_QA", "RIVO_F", ""};
    // Every third row (i % 3 == 0) has a timestamp of 0, and the others are i days old.
    rows.push_back(row("/s/doc" + std::to_string(i) + ".md", body, series[i % 4],
                       i % 3 ? kNow - i * kDay : 0.0));
  }
  return rows;
}

struct Question {
  std::string query;
  Json hint;
};

const std::vector<Question>& questions() {
  // Between them, the questions cover a plain search, preferred series, keywords with depth deep,
  // a pin, and a search that finds nothing and is echoed.
  static const std::vector<Question> all = {
      {"lotus", Json::object()},
      {"the pond and the ember", Json{{"prefer_series", {"RIVO_QA", "RIVO_L"}}}},
      {"vow", Json{{"keywords", {"ledger"}}, {"depth", "deep"}}},
      {"reed ledger lotus", Json{{"prefer_series", {"RIVO_F"}}, {"pins", {"/s/doc7.md"}}}},
      {"nothing matches zz", Json::object()},
  };
  return all;
}

std::string answer(const Retriever& r, const Question& q) {
  std::string out;
  // Each chunk is serialized to one line, so two answers compare equal only if every field, score
  // included, is equal.
  for (const auto& c : r.multi_arc(q.query, q.hint)) out += json::dump(c.to_json()) + "\n";
  return out;
}

TEST(MultiArcConcurrency, SameAnswersCachedUncachedAndWhileWritesRace) {
  TempRoot root;
  std::vector<std::string> want;
  {
    // The third argument 0 turns the candidate cache off, so the reference answers are computed
    // without it.
    ScrollIndex plain(root.db(), ScrollIndex::fts5_probe, 0);
    plain.set_index(fixed_rows());
    for (const auto& q : questions()) want.push_back(answer(make(plain), q));
  }
  ScrollIndex cached(root.db());
  const Retriever r = make(cached);
  // Pass 0 fills the cache and pass 1 is answered from it, and both must match the uncached
  // answers.
  for (int pass = 0; pass < 2; ++pass) {  // a miss, then a hit
    for (size_t i = 0; i < questions().size(); ++i) {
      EXPECT_EQ(answer(r, questions()[i]), want[i]) << questions()[i].query << " pass " << pass;
    }
  }
  EXPECT_GT(cached.cached_lists(), 0u);

  // Rewrites of the same documents commit one by one while two readers ask; every answer
  // stays the answer of the fixed index.
  ::testing::internal::CaptureStdout();  // every answer prints its debug line
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 15; ++i) cached.set_index(fixed_rows());
    done = true;
  });
  std::atomic<int> wrong{0};
  auto reader = [&] {
    // Each reader keeps asking until the writer is done and it has asked at least one full round
    // of questions.
    for (size_t n = 0; !done || n < questions().size(); ++n) {
      const size_t i = n % questions().size();
      // The counter is atomic because both readers increment it.
      if (answer(r, questions()[i]) != want[i]) ++wrong;
    }
  };
  std::thread a(reader), b(reader);
  writer.join();
  a.join();
  b.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- chunks and the echo --------------------------------------------------------------

TEST(MultiArc, ChunkWindowIsTheFirst800Characters) {
  TempRoot root;
  ScrollIndex idx(root.db());
  std::string body = "\n  lotus ";
  for (int i = 0; i < 1994; ++i) body += "ü";
  // The body starts with a newline and two spaces, and each ü is two bytes but one character.
  idx.set_index(Json::array({Json{{"id", "long"}, {"text", body}, {"epoch", "E3"}, {"symbols", {"🌊"}}, {"ts", 12.5}}}));
  auto chunks = make(idx).multi_arc("lotus");
  ASSERT_EQ(chunks.size(), 1u);
  const auto& c = chunks[0];
  // The span and the length count characters in the text after leading whitespace is trimmed:
  // "lotus " plus 794 ü makes 800.
  EXPECT_EQ(c.span, (std::pair<long long, long long>{0, 800}));
  EXPECT_EQ(text::length(c.text), 800u);
  EXPECT_EQ(c.text.rfind("lotus ü", 0), 0u);
  EXPECT_EQ(c.epoch, "E3");
  EXPECT_EQ(c.symbols, std::vector<std::string>{"🌊"});
  EXPECT_EQ(c.ts, 12.5);

  Window w = chunk_window("  short  ");
  EXPECT_EQ(w.text, "short");
  // Both ends are trimmed, and end is the character count of what remains.
  EXPECT_EQ(w.end, 5);

  // A window that ends inside a run of spaces keeps its trailing space.
  const std::string spaced = "tern " + std::string(794, 'a') + "   tail";
  idx.set_index(Json::array({Json{{"id", "spaced"}, {"text", spaced}}}));
  chunks = make(idx).multi_arc("tern");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text, spaced.substr(0, 800));
  EXPECT_EQ(chunks[0].span.second, 800);
}

TEST(MultiArc, EchoChunkWhenNothingIsFound) {
  TempRoot root;
  ScrollIndex idx(root.db());
  idx.set_index(Json::array({row("a", "what is the pond")}));
  const Retriever r = make(idx);

  // Only stop words and no keywords: no term at all, so the question is echoed.
  auto [echo, debug] = run(r, "  What is the ...  ", Json());
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(json::dump(echo[0].to_json()),
            "{\"doc_id\": \"SYNTH://echo\", \"span\": [0, 15], \"ts\": 0.0, \"epoch\": \"E?\", "
            "\"score\": 0.5, \"symbols\": [\"🪞\"], \"text\": \"What is the ...\"}");
  // The echo chunk does not count toward the final figure in the debug line.
  EXPECT_EQ(debug["final"], 0);

  auto none = r.multi_arc("ember");  // a term that matches nothing
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].doc_id, kEchoDocId);

  // An empty or blank question gets no echo at all.
  EXPECT_TRUE(r.multi_arc("").empty());
  EXPECT_TRUE(r.multi_arc("   \n").empty());
}

TEST(RetrieverSettings, BadValuesStopStartUp) {
  ::setenv("RETRIEVER_TOPK_RAW", "12x", 1);
  try {
    read_retriever_limits();
    FAIL() << "expected StartError";
  } catch (const StartError& e) {
    // The error message must name both the variable and the value it rejected.
    EXPECT_NE(std::string(e.what()).find("RETRIEVER_TOPK_RAW"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("12x"), std::string::npos);
  }
  ::setenv("RETRIEVER_TOPK_RAW", " 64 ", 1);
  ::setenv("RETRIEVER_MIN_SCORE", "0.5", 1);
  RetrieverLimits l = read_retriever_limits();
  EXPECT_EQ(l.TOPK_RAW, 64);
  // TOPK_FINAL is left unset and keeps its default of 48, while the spaces around " 64 " are
  // accepted.
  EXPECT_EQ(l.TOPK_FINAL, 48);
  EXPECT_EQ(l.MIN_SCORE, 0.5);
  ::setenv("RETRIEVER_MIN_SCORE", "low", 1);
  // The variables are unset afterward so that later tests in this process read the defaults.
  EXPECT_THROW(read_retriever_limits(), StartError);
  ::unsetenv("RETRIEVER_TOPK_RAW");
  ::unsetenv("RETRIEVER_MIN_SCORE");
}

}  // namespace
}  // namespace sg::index
