/*
 * Tests Resonance, which rates a draft against its retrieval sources and an optional hint on five
 * components in [0, 1]. explain returns the components as a map, and score returns their weighted
 * sum rounded to three places. Both accept the hint as Json or as a typed Hint. A "story" mode may
 * expand a short draft before it is rated. The fixture helper reads a single component from
 * explain, so each rule can be checked apart from the others.
 */
#include "compose/resonance.h"

#include <gtest/gtest.h>

#include <string>

namespace sg {
namespace {

// Builds a source list with one chunk per doc_id. Every text is "x", since diversity reads only
// the ids.
Json sources(std::initializer_list<const char*> ids) {
  Json out = Json::array();
  for (const char* id : ids) out.push_back(Json{{"doc_id", id}, {"text", "x"}});
  return out;
}

// Builds a hint map; only the keyword list varies.
Json hint(std::initializer_list<const char*> keywords) {
  Json kw = Json::array();
  for (const char* k : keywords) kw.push_back(k);
  return Json{{"keywords", kw}, {"prefer_series", Json::array()}, {"depth", "normal"}};
}

class ResonanceTest : public ::testing::Test {
 protected:
  double component(const std::string& draft, const char* key, const Json& src = Json::array(),
                   const Json& h = Json()) {
    return res.explain(draft, src, h).at(key).get<double>();
  }
  EnhancedConfig config;
  Resonance res{config};
};

TEST_F(ResonanceTest, EmptyDraftWithNothingScoresDiversityAndConsistencyOnly) {
  // With nothing to go on, only diversity and consistency give their neutral 0.5, and 0.18 × 0.5 +
  // 0.14 × 0.5 = 0.16. A null source list behaves like an empty one.
  EXPECT_DOUBLE_EQ(res.score("", Json::array()), 0.16);
  EXPECT_DOUBLE_EQ(res.score("", Json()), 0.16);
  Json parts = res.explain("", Json());
  EXPECT_EQ(parts.dump(),
            R"({"coverage":0.0,"cadence":0.0,"diversity":0.5,"consistency":0.5,)"
            R"("length_fitness":0.0})");
}

TEST_F(ResonanceTest, CoverageCountsKeywordHitsOverAtLeastThree) {
  const std::string draft = "The Lirren grow where patience is practiced by the pond.";
  struct Case {
    Json hint;
    double expected;
  };
  // Coverage is 0.7 when there are no usable keywords. Otherwise it is 0.4 + 0.6 × hits / max(3,
  // distinct keywords), matching whole words in any case and ignoring empty strings. Example: the
  // three spellings of lirren are one keyword with one hit over a floor of three, giving 0.4 + 0.2
  // = 0.6.
  const Case cases[] = {
      {Json(), 0.7},
      {hint({}), 0.7},
      {hint({"", ""}), 0.7},
      {hint({"lirren", "PATIENCE"}), 0.8},             // 0.4 + 0.6 * 2 / 3
      {hint({"lirren", "pond", "rune", "mossel", "patience"}), 0.4 + 0.6 * 3 / 5},
      {hint({"still pond", "lirren"}), 0.6},           // a phrase never hits but counts
      {hint({"lirren", "Lirren", "LIRREN"}), 0.6},     // repeats count once
      {Json{{"keywords", "lirren"}}, 0.7},              // not a list: no keywords
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(component(draft, "coverage", Json::array(), c.hint), c.expected, 1e-12)
        << c.hint.dump();
  }
  // An empty draft gets no coverage even when keywords are given.
  EXPECT_EQ(component("", "coverage", Json::array(), hint({"lirren"})), 0.0);
}

TEST_F(ResonanceTest, LengthFitness) {
  struct Case {
    size_t n;
    double expected;
  };
  // Length is counted in code points (n). Below 120, fitness is 0.6 × n / 120, so 1 gives 0.005.
  // From 120 to 2400 it is 1.0. Beyond that it is 1 − (n − 2400) / 2400, held at 0.6 or above, so
  // 3000 gives 0.75 and 4800 gives 0.6.
  const Case cases[] = {{1, 0.005}, {119, 0.595}, {120, 1.0}, {2400, 1.0},
                        {3000, 0.75}, {4800, 0.6}, {6000, 0.6}};
  for (const auto& c : cases) {
    EXPECT_NEAR(component(std::string(c.n, 'a'), "length_fitness"), c.expected, 1e-12) << c.n;
  }
  // Characters, not bytes: 119 CJK characters are still too short.
  std::string cjk;
  for (int i = 0; i < 119; ++i) cjk += "池";
  EXPECT_NEAR(component(cjk, "length_fitness"), 0.595, 1e-12);
}

TEST_F(ResonanceTest, CadenceFitsSentenceLengthAndPenalisesSpacing) {
  struct Case {
    std::string draft;
    double expected;
  };
  // A 150-character sentence scores 0.9. An average sentence length of 75 multiplies that by 0.75,
  // and 600 reaches the floor of one half. Each space before punctuation and each run of three or
  // more newlines costs 0.05; each run of spaces and tabs costs 0.03.
  const Case cases[] = {
      {std::string(150, 'a'), 0.9},                              // no end mark: one sentence
      {std::string(149, 'a') + ".", 0.9},
      {std::string(74, 'a') + "." + std::string(74, 'b') + ".", 0.9 * 0.75},  // avg 75
      {std::string(600, 'a'), 0.45},                             // fit bottoms out at 0.5
      // 150 characters each, no end mark, so only the penalty lowers 0.9.
      {std::string(73, 'a') + " , " + std::string(74, 'b'), 0.9 - 0.05},
      {std::string(72, 'a') + " ;\n " + std::string(74, 'b'), 0.9 - 0.05},
      {std::string(72, 'a') + "  \u00A0\t" + std::string(74, 'b'), 0.9 - 0.03},
      {std::string(72, 'a') + "\n\n\n" + std::string(75, 'b'), 0.9 - 0.05},
      {std::string(71, 'a') + "\n\n\n\t\t" + std::string(74, 'b'), 0.9 - 0.05 - 0.03},
      {std::string(146, 'a') + " , ,", 0.9 - 0.05},   // one match takes the space after it
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(component(c.draft, "cadence"), c.expected, 1e-12) << c.draft;
  }
  std::string noisy;
  // Twenty " , " penalties total 1.0, more than 0.9, so the result is clamped to 0.
  for (int i = 0; i < 20; ++i) noisy += "a , ";
  EXPECT_EQ(component(noisy, "cadence"), 0.0);  // clamped at 0
}

TEST_F(ResonanceTest, DiversityCountsDocumentsAndSeriesKeys) {
  struct Case {
    Json src;
    double expected;
  };
  // Diversity is 0.5 × min(distinct doc_ids, 5) / 5 plus 0.5 × distinct series / 3, or 0.5 when
  // there are no sources. Ids under "/" paths yield no series, so six such files reach only the
  // document half. A list whose entries carry no string doc_id scores 0.
  const Case cases[] = {
      {Json::array(), 0.5},
      {Json(), 0.5},
      {sources({"/a/RIVO_L1.md", "/a/RIVO_L2.md", "/a/RIVO_L3.md", "/a/RIVO_L4.md",
                "/a/RIVO_L5.md", "/a/RIVO_L6.md"}),
       0.5},                                                      // absolute paths: no series
      {sources({"/a/RIVO_L1.md", "/a/RIVO_L1.md"}), 0.5 * 1 / 5},
      {sources({"RIVO_L1.md", "RIVO_QA2.md", "SYNTH://echo"}), 0.5 * 3 / 5 + 0.5 * 3 / 3},
      {sources({"C:\\lore\\RIVO_L1.md", "C:\\lore\\RIVO_L2.md"}), 0.5 * 2 / 5 + 0.5 * 1 / 3},
      {Json::array({Json::object(), Json{{"doc_id", nullptr}}, 3}), 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(component("x", "diversity", c.src), c.expected, 1e-12) << c.src.dump();
  }
}

TEST_F(ResonanceTest, ConsistencyFallsWithNegations) {
  struct Case {
    std::string draft;
    double expected;
  };
  // Consistency falls as whole-word negations per sentence rise. Contractions such as "can't" and
  // "won't" count, in any case. A ratio up to 0.2 keeps 1.0, 0.4 gives 0.8 and 2.0 gives 0.6. An
  // empty draft stays neutral at 0.5.
  const Case cases[] = {
      {"", 0.5},
      {"The pond is still.", 1.0},
      {"It is not lost. A. B. C. D.", 1.0},                          // ratio 0.2
      {"It is not lost. Never. B. C. D.", 0.8},                      // ratio 0.4
      {"Cannot rest. It can't and won't, without end.", 0.6},      // 4 per 2 sentences
      {"Nothing, notable, knot, nowhere. A. B.", 1.0},               // no whole-word negation
      {"No, NONE.", 0.6},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(component(c.draft, "consistency"), c.expected, 1e-12) << c.draft;
  }
}

TEST_F(ResonanceTest, ScoreIsTheRoundedWeightedSum) {
  const std::string draft =
      "A brief weave from multiple scrolls:\n\nThe Lirren grow where patience is practiced. "
      "Not every traveler waits by the pond , but the pond waits for all.";
  Json src = sources({"/lore/RIVO_L025.md", "RIVO_QA127.md", "SYNTH://echo"});
  Json h = hint({"lirren", "pond", "covenant"});
  Json parts = res.explain(draft, src, h);
  // The weights 0.28, 0.26, 0.18, 0.14 and 0.14 sum to 1, and score rounds the total to three
  // places.
  double sum = 0.28 * parts["coverage"].get<double>() + 0.26 * parts["cadence"].get<double>() +
               0.18 * parts["diversity"].get<double>() +
               0.14 * parts["consistency"].get<double>() +
               0.14 * parts["length_fitness"].get<double>();
  EXPECT_DOUBLE_EQ(res.score(draft, src, h), round_to(sum, 3));
  // A typed Hint with the same keywords must give the same score and components as the map.
  Hint typed;
  typed.keywords = {"lirren", "pond", "covenant"};
  EXPECT_DOUBLE_EQ(res.score(draft, src, typed), res.score(draft, src, h));
  EXPECT_EQ(res.explain(draft, src, typed), parts);
}

TEST_F(ResonanceTest, StoryModeExpandsShortDraftsOnly) {
  const std::string short_draft = "The pond is still.";
  // In story mode the short draft gains text that lifts it past 120 characters, so its length
  // fitness rises from 0.09 to 1.0.
  EXPECT_NE(res.explain(short_draft, Json(), Json(), "story"), res.explain(short_draft, Json()));
  // The tale and the leaf line lift an 18-character draft above 120 characters.
  EXPECT_NEAR(component(short_draft, "length_fitness"), 0.6 * 18 / 120, 1e-12);
  EXPECT_EQ(res.explain(short_draft, Json(), Json(), "story").at("length_fitness"), 1.0);

  // This 1408-character draft already ends with the leaf, so story mode leaves every component
  // unchanged.
  std::string long_draft;
  for (int i = 0; i < 280; ++i) long_draft += "word ";
  long_draft += "🍃 leaf.";
  EXPECT_EQ(res.explain(long_draft, Json(), Json(), "story"), res.explain(long_draft, Json()));
  EXPECT_DOUBLE_EQ(res.score(long_draft, Json(), Json(), "story"), res.score(long_draft, Json()));

  // A long draft without the leaf still gets the leaf line (57 characters with its gap),
  // and nothing else: 2,390 + 57 characters.
  std::string no_leaf;
  // 478 × 5 = 2390 characters; the 57-character leaf line makes 2447, which is 47 over 2400.
  for (int i = 0; i < 478; ++i) no_leaf += "word ";
  EXPECT_EQ(component(no_leaf, "length_fitness"), 1.0);
  EXPECT_NEAR(res.explain(no_leaf, Json(), Json(), "story").at("length_fitness").get<double>(),
              1.0 - 47.0 / 2400.0, 1e-12);
}

TEST_F(ResonanceTest, UnicodeInputsNeverThrowAndStayInRange) {
  // Invalid UTF-8, emoji-only and CJK drafts, with odd sources and hints, must stay within [0, 1]
  // without throwing.
  const std::string drafts[] = {"\u00A0\u00A0", "   ", "🪞🌊🍃🌀", "池塘很静。它映照天空！",
                                "\u201CNo\u201D, it isn\u2019t.", std::string("\xC3(", 2)};
  for (const auto& d : drafts) {
    double s = -1;
    EXPECT_NO_THROW(s = res.score(d, sources({"池/塘", ""}), hint({"池塘", "🍃"}), "story"));
    EXPECT_GE(s, 0.0);
    EXPECT_LE(s, 1.0);
  }
}

}  // namespace
}  // namespace sg
