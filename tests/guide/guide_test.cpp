/*
 * Tests Guide::guard and the helper functions it is built from. Guard normalises whitespace,
 * strips a leading greeting and canonicalises lore names. It then classifies intent and depth on
 * that text, picks preferred series, builds a refined query from the canonical text plus related
 * terms, and derives a sorted keyword list capped at twelve and a curiosity prompt. When the
 * canonical text is empty or very short, the refined query falls back to the whitespace-normalised
 * question. The tests also check that results do not depend on the caller argument and agree
 * across threads.
 */
#include "guide/guide.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sg {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// The series order expected for "ask", which series_for_intent also returns for unknown intents.
const Strings kAskSeries = {"RIVO_L", "RIVO_QA", "RIVO_QL"};

// A new Guide for every call, so each result depends only on the question.
GuardResult run(std::string_view q) { return Guide().guard(q); }

TEST(GuideGuard, EmptyAndBlankQuestionsGiveTheAskDefaults) {
  for (std::string_view q : {"", "   ", "\u00A0\t\n \u3000", "???"}) {
    SCOPED_TRACE(std::string(q));
    const GuardResult r = run(q);
    EXPECT_EQ(r.intent, "ask");
    EXPECT_EQ(r.hint.depth, "normal");
    EXPECT_EQ(r.hint.prefer_series, kAskSeries);
    EXPECT_THAT(r.notes, IsEmpty());
    EXPECT_EQ(r.curiosity_prompt, "Which truth about this asks attention?");
    if (q == "???") {
      EXPECT_EQ(r.refined_query, "???");  // blank without "?": falls back to q0
    } else {
      EXPECT_EQ(r.refined_query, "");
      EXPECT_THAT(r.hint.keywords, IsEmpty());
    }
  }
}

// The greeting alone leaves empty canonical text, so the refined query becomes the normalised
// question, trimmed of the no-break space.
TEST(GuideGuard, GreetingOnlyQuestionFallsBackToTheNormalisedText) {
  EXPECT_EQ(run("Hi").refined_query, "Hi");
  EXPECT_EQ(run("  Hello\u00A0 ").refined_query, "Hello");
}

TEST(GuideGuard, ShortCanonicalTextFallsBackToQ0) {
  // "hey ab" loses the greeting and leaves "ab", shorter than 4 characters.
  EXPECT_EQ(run("hey   ab").refined_query, "hey ab");
}

TEST(GuideGuard, WorkedExamples) {
  struct Case {
    std::string q;
    std::string intent;
    std::string refined;
    Strings keywords;
    std::string prompt;
  };
  // Canonical names such as "Epoch 3" replace their spellings, and related terms are appended to
  // the refined query. Keywords are lower-case and sorted by code point, so "3" comes before "e1".
  // Words such as "me" and "about" are absent from every expected list.
  const std::vector<Case> cases = {
      {"tell me about epoch3", "ask", "tell me about Epoch 3 e1 e2 e3 e4 e5 epoch",
       {"3", "e1", "e2", "e3", "e4", "e5", "epoch", "tell"},
       "Which truth about Epoch 3 asks attention?"},
      {"leaf of plenty 1", "ask",
       "Lirren1 777 leaf of plenty lirren lirren 1 lirren-1 lirren1 vessa",
       {"1", "777", "burn", "leaf", "leaf of plenty", "lirren", "lirren-1", "lirren1", "plenty",
        "vessa"},
       "Which truth about Lirren1 asks attention?"},
      // The subject is found in the appended variants, with their capitalisation.
      {"what are the runes?", "ask", "what are the runes? rune 1 rune 2 rune 3 rune 4",
       {"1", "2", "3", "4", "rune", "rune 1", "rune 2", "rune 3", "rune 4", "runes"},
       "Which truth about rune 1 asks attention?"},
      {"Hi, what is Rivo?", "define", "what is Rivo?", {"rivo"},
       "What about this matters right now?"},
      // World rule: "rivo land" is not a word token, yet always joins the keywords.
      {"Tell me about rivo land deeply", "ask",
       "Tell me about Rivoland deeply rivo rivo land rivoland",
       {"deeply", "land", "rivo", "rivo land", "rivoland", "scrolls", "stillglass", "tell"},
       "Which truth about Rivoland asks attention?"},
      {"So how do I reach mossel?", "guide",
       "So how do I reach Mossel? e3 measure of seasons mossel yield",
       {"e3", "measure", "measure of seasons", "mossel", "reach", "seasons", "so", "yield"},
       "What is your next step with Mossel?"},
      {"Lirren vs Mossel", "compare",
       "Lirren vs Mossel e3 leaf of plenty lirren measure of seasons mossel yield",
       {"e3", "leaf", "leaf of plenty", "lirren", "measure", "measure of seasons", "mossel",
        "plenty", "seasons", "vessa", "vs", "yield"},
       "What truly differs beneath the names?"},
      {"The stillglass cadence hangs", "troubleshoot",
       "The stillglass cadence hangs cadence guiding question stillglass",
       {"cadence", "guiding", "guiding question", "hangs", "question", "stillglass"},
       "What\u2019s the smallest failing part to test?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    const GuardResult r = run(c.q);
    EXPECT_EQ(r.intent, c.intent);
    EXPECT_EQ(r.refined_query, c.refined);
    EXPECT_EQ(r.hint.keywords, c.keywords);
    EXPECT_EQ(r.curiosity_prompt, c.prompt);
  }
}

TEST(GuideGuard, KeywordsKeepTheFirstTwelveByCodePoint) {
  // Fifteen candidates go in. Digits sort before letters, so "777" and "e1" come first, and
  // "xray", "yak" and "zeta" are the ones cut.
  const GuardResult r =
      run("zeta yak xray whiskey victor uniform tango sierra romeo quebec papa oscar november "
          "777 e1");
  EXPECT_EQ(r.hint.keywords, (Strings{"777", "e1", "november", "oscar", "papa", "quebec",
                                      "romeo", "sierra", "tango", "uniform", "victor",
                                      "whiskey"}));
}

TEST(GuideGuard, WorldWordsCanBeCutByTheTwelveLimit) {
  // Eleven keywords sort before "rivo"; the world words compete for the last place.
  const GuardResult r = run("rivoland alpha bravo charlie delta echo foxtrot golf hotel india juliet");
  EXPECT_EQ(r.hint.keywords.size(), 12u);
  // The added world words sort as "rivo", "rivo land", "rivoland", so only "rivo" fits in the last
  // place.
  EXPECT_EQ(r.hint.keywords.back(), "rivo");
}

TEST(GuideGuard, LirrenOneCollectsBothKeysAndBothExtraRows) {
  // "Lirren1" matches both the Lirren1 and the Lirren rules, so keywords and appended terms come
  // from both.
  const GuardResult r = run("Lirren1");
  EXPECT_THAT(r.hint.keywords, ::testing::IsSupersetOf(Strings{"burn", "leaf of plenty", "777"}));
  EXPECT_NE(r.refined_query.find("leaf of plenty"), std::string::npos);
  EXPECT_NE(r.refined_query.find("vessa"), std::string::npos);
}

TEST(GuideGuard, UnicodeInputsNeverThrowAndKeepTheirText) {
  // No-break space runs collapse to one space. In the CJK case the full-width question mark and
  // the other characters stay as given, and "Lirren" is still found as the subject.
  EXPECT_EQ(run("what\u00A0is \u00A0 lirren").refined_query,
            "what is lirren leaf of plenty lirren");
  const GuardResult cjk = run("\U0001F30A \u4EC0\u4E48\u662F Lirren\uFF1F");
  EXPECT_EQ(cjk.refined_query, "\U0001F30A \u4EC0\u4E48\u662F Lirren\uFF1F leaf of plenty lirren");
  EXPECT_EQ(cjk.curiosity_prompt, "Which truth about Lirren asks attention?");
  for (std::string_view q : {"\u201CLirren\u201D isn\u2019t \u2018here\u2019", "\xFF\xFE what",
                             "\U0001FA9E\U0001F30A\U0001F343\U0001F300", "\u6C34\u6C34\u6C34"}) {
    EXPECT_NO_THROW(run(q)) << q;
  }
}

TEST(GuideGuard, IsDeterministicAndIgnoresTheCaller) {
  Guide g;
  const Json caller = {{"id", "t-1"}, {"token", "x"}, {"profile", Json::object()}};
  const std::string q = "Explain the vow of patience in Epoch 2, in detailed form";
  // The caller JSON leaves every field unchanged, and "detailed" alone makes the depth "deep".
  EXPECT_EQ(g.guard(q).to_json(), g.guard(q, caller).to_json());
  EXPECT_EQ(g.guard(q).hint.depth, "deep");
}

TEST(GuideGuard, ConcurrentCallsAgreeWithASingleCall) {
  const Guide g;
  const std::vector<std::string> qs = {"tell me about epoch3", "So how do I reach mossel?",
                                       "Lirren vs Mossel", "\u201CHi\u201D \u00A0rivo land"};
  std::vector<Json> want;
  for (const auto& q : qs) want.push_back(g.guard(q).to_json());
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Offsetting by t makes each thread start at a different question while all of them cycle
        // through every question on the same const Guide.
        const size_t k = static_cast<size_t>(i + t) % qs.size();
        if (g.guard(qs[k]).to_json() != want[k]) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(GuideIntent, RulesAreTestedInOrderOnTheCanonicalText) {
  struct Case {
    std::string q1, intent;
  };
  // The first rule that matches wins. "What is" selects define before the compare and troubleshoot
  // rules are tried, which is why the difference and error questions give define.
  const std::vector<Case> cases = {
      {"How do I stake?", "ask"},  // " how do i " needs a space before "how"
      {"So how do I stake?", "guide"},
      {"tell me how to rest", "guide"},
      {"list the steps", "guide"},
      {"please guide me", "guide"},
      {"What is the difference between E1 and E2?", "define"},
      {"explain the vow", "define"},
      {"the meaning of Lirren", "define"},
      {"Lirren versus Mossel", "compare"},
      {"compare the epochs", "compare"},
      {"What is this error?", "define"},
      {"the index doesn't work", "troubleshoot"},
      {"an issue with the ledger", "troubleshoot"},
      {"Tell me of the pond", "ask"},
  };
  for (const auto& c : cases) EXPECT_EQ(guide::intent_of(c.q1), c.intent) << c.q1;
}

TEST(GuideDepth, DeepWordsAnywhereInTheText) {
  for (std::string_view q : {"a DEEP question", "some research please", "a long answer",
                             "detailed"}) {
    EXPECT_EQ(guide::depth_hint(q), "deep") << q;
  }
  // "long answer" only counts as adjacent words, and "thorough" is not one of the deep words, so
  // this stays normal.
  EXPECT_EQ(guide::depth_hint("a long and thorough answer"), "normal");
}

TEST(GuideSeries, EachIntentHasItsRowAndUnknownsGetAsk) {
  // Each intent has a fixed order; any name without a row, such as "other", gets the ask order.
  EXPECT_THAT(guide::series_for_intent("define"), ElementsAre("RIVO_QA", "RIVO_F", "RIVO_L"));
  EXPECT_THAT(guide::series_for_intent("guide"), ElementsAre("RIVO_F", "RIVO_QA", "RIVO_L"));
  EXPECT_THAT(guide::series_for_intent("compare"), ElementsAre("RIVO_QA", "RIVO_L"));
  EXPECT_THAT(guide::series_for_intent("troubleshoot"), ElementsAre("RIVO_QA", "RIVO_F"));
  EXPECT_EQ(guide::series_for_intent("ask"), kAskSeries);
  EXPECT_EQ(guide::series_for_intent("other"), kAskSeries);
}

TEST(GuideCanonicalize, GreetingQuotesAndLoreNames) {
  struct Case {
    std::string in, out;
  };
  // A greeting is removed only as a whole leading word, together with the punctuation after it.
  // Curly quotes become straight ones. The epoch rule covers only single digits from 1 to 9, and
  // "rune12" is left alone. "patience" is upper-cased only as a whole word, and a bare "rivo" is
  // kept.
  const std::vector<Case> cases = {
      {"Hi, what is Rivo?", "what is Rivo?"},
      {"hey: tell", "tell"},
      {"hello brother, tell me", "brother, tell me"},
      {"Hello", ""},
      {"Hiking with hi", "Hiking with hi"},
      {"\u201CLirren\u201D isn\u2019t \u2018here\u2019", "\"Lirren\" isn't 'here'"},
      {"LEAF OF PLENTY 1", "Lirren1"},
      {"leaf of plenty", "Lirren"},
      {"lirren-1 and lirren_one and Lirren 1", "Lirren1 and Lirren1 and Lirren1"},
      {"patience, not impatience", "PATIENCE, not impatience"},
      {"epoch3 and EPOCH 7", "Epoch 3 and Epoch 7"},
      {"epoch 10 and epoch 0", "epoch 10 and epoch 0"},
      {"MOSSEL and reed mend and reedmend", "Mossel and Reedmend and Reedmend"},
      {"rune0 and rune 9 but rune12", "Rune 0 and Rune 9 but rune12"},
      {"rivo land, RivoLand, rivo", "Rivoland, Rivoland, rivo"},
  };
  for (const auto& c : cases) EXPECT_EQ(guide::canonicalize(c.in), c.out) << c.in;
}

TEST(GuideNormalizeSpaces, EveryWhitespaceRunBecomesOneSpace) {
  // Leading and trailing runs are removed and inner runs become one space, including tab, newline,
  // em space and ideographic space.
  EXPECT_EQ(guide::normalize_spaces(" a\u00A0\u00A0b\t\nc\u2003d\u3000 "), "a b c d");
  EXPECT_EQ(guide::normalize_spaces("a\u200Bb"), "a\u200Bb");  // zero-width space is not space
  EXPECT_EQ(guide::normalize_spaces(""), "");
}

TEST(GuideCuriosity, SubjectKeepsTheCapitalisationOfTheRefinedQuery) {
  // The subject is taken as written in the refined query, and double spaces inside it collapse. An
  // unknown intent with no subject gets the generic prompt.
  EXPECT_EQ(guide::curiosity("about patience and Stillglass", "guide"),
            "What is your next step with patience?");
  EXPECT_EQ(guide::curiosity("epoch  5", "define"), "What about epoch 5 matters right now?");
  EXPECT_EQ(guide::curiosity("nothing here", "unknown"), "Which truth about this asks attention?");
}

}  // namespace
}  // namespace sg
