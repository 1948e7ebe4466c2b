/*
 * Tests Lucidity::distill and two free helpers it uses, lucidity::sentences and lucidity::tidy.
 * distill turns a draft into four results: a short novice summary, a titled sage text that ends in
 * a fixed mantra, a guiding question, and a list of cited sources. Each test builds one Lucidity
 * from a default EnhancedConfig in the fixture and compares whole strings. Any change to a length
 * cap, the default title or the mantra wording therefore shows up as an exact mismatch.
 */
#include "compose/lucidity.h"

#include <gtest/gtest.h>

#include <string>

namespace sg {
namespace {

// Every non-empty sage text closes with this mantra after a blank line, so the tests append it to
// the expected body.
constexpr const char* kMantra = "\n\n🌊 Steady breath. 🍃 Gentle focus. 🌀 Clear seeing.";

// A sentence of exactly n code points, ending in ".".
std::string sentence(size_t n, char fill = 'a') { return std::string(n - 1, fill) + "."; }

class LucidityTest : public ::testing::Test {
 protected:
  EnhancedConfig config;
  Lucidity lucidity{config};
};

TEST_F(LucidityTest, EmptyOrBlankDraftGivesEmptyResult) {
  // Spaces, tabs, newlines, a no-break space and an ideographic space all count as blank, so each
  // of these drafts yields four empty fields.
  for (const char* draft : {"", "   ", "\n\t\u00A0\u3000\n"}) {
    LucidityOut out = lucidity.distill(draft);
    EXPECT_EQ(out.novice, "");
    EXPECT_EQ(out.sage, "");
    EXPECT_EQ(out.guiding_question, "");
    EXPECT_TRUE(out.sources.empty());
  }
}

TEST_F(LucidityTest, HeadingBecomesTitleAndQuestionSubject) {
  // A "# " heading does three things: it leaves the novice text, it titles the sage text after the
  // mirror emoji, and it becomes the subject of the question.
  LucidityOut out = lucidity.distill("# The Still Pond\nThe pond is quiet. It holds the sky.");
  EXPECT_EQ(out.novice, "The pond is quiet. It holds the sky.");
  EXPECT_EQ(out.sage,
            std::string("🪞 The Still Pond\nThe pond is quiet. It holds the sky.") + kMantra);
  EXPECT_EQ(out.guiding_question, "Which truth about The Still Pond asks attention?");
}

TEST_F(LucidityTest, WithoutHeadingTheQuestionNamesTheFirstLoreTerm) {
  struct Case {
    const char* draft;
    const char* question;
  };
  // Without a heading, the question names the first lore term in the draft, spelled as it appears
  // there. Plural forms and drafts with no term fall back to "this". In each case the sage title
  // is the Stillglass default.
  const Case cases[] = {
      {"The lirren grows by the pond. Stillglass watches.", "Which truth about lirren asks attention?"},
      {"In Epoch 3 the rune woke. Rune 2 slept.", "Which truth about Epoch 3 asks attention?"},
      {"Lirren1 and Lirren met.", "Which truth about Lirren1 asks attention?"},
      {"The patience of the STILLGLASS.", "Which truth about patience asks attention?"},
      {"Epochs and lirrens are plural.", "Which truth about this asks attention?"},
      {"静水。", "Which truth about this asks attention?"},
  };
  for (const auto& c : cases) {
    LucidityOut out = lucidity.distill(c.draft);
    EXPECT_EQ(out.guiding_question, c.question) << c.draft;
    EXPECT_TRUE(out.sage.starts_with("🪞 A reflection from the Stillglass\n")) << c.draft;
  }
}

TEST_F(LucidityTest, LongTitlesAreCutToTwelveWords) {
  struct Case {
    const char* title;
    const char* question;
  };
  // The question is cut to twelve words and closed with "?". "Which truth about" (three words),
  // eight title words and "asks" make twelve, so "attention" is lost. With nine title words,
  // "asks" is lost too. A short title keeps its own marks.
  const Case cases[] = {
      {"one two three four five six seven eight",
       "Which truth about one two three four five six seven eight asks?"},
      {"one two three four five six seven eight nine",
       "Which truth about one two three four five six seven eight nine?"},
      {"one two three four five six seven eight nine ten eleven twelve",
       "Which truth about one two three four five six seven eight nine?"},
      {"Why does the pond wait???", "Which truth about Why does the pond wait??? asks attention?"},
  };
  for (const auto& c : cases) {
    LucidityOut out = lucidity.distill(std::string("# ") + c.title + "\nBody.");
    EXPECT_EQ(out.guiding_question, c.question) << c.title;
  }
}

TEST_F(LucidityTest, LeadInOfAWovenDraftIsNoSentence) {
  // The lead-in line ending in a colon is not taken as a sentence. The last line has no end mark,
  // so it gains a period.
  LucidityOut out = lucidity.distill(
      "A brief weave from multiple scrolls:\n\nThe pond is quiet. It holds the sky.\n\n"
      "Mossel guards the gate");
  EXPECT_EQ(out.novice, "The pond is quiet. It holds the sky. Mossel guards the gate.");
  EXPECT_EQ(out.guiding_question, "Which truth about Mossel asks attention?");
  EXPECT_TRUE(out.sources.empty());
}

TEST_F(LucidityTest, SentencesAreTakenWhileTheyFit) {
  struct Case {
    std::string draft;
    std::string novice;
  };
  const std::string first = sentence(100);
  // Novice text takes whole sentences, joined by single spaces, while the total stays within 240
  // code points. A first sentence longer than that is cut to 239 code points and closed with an
  // ellipsis.
  const Case cases[] = {
      {first + " " + sentence(139, 'b') + " " + sentence(5, 'c'),
       first + " " + sentence(139, 'b')},                        // 100 + 1 + 139 = 240
      {first + " " + sentence(140, 'b'), first},                 // 241 does not fit
      {sentence(300), std::string(239, 'a') + "…"},             // first alone too long
      {"The pond is still", "The pond is still."},               // no end mark: "." added
      {"Is it? Yes!! Quite。", "Is it? Yes!! Quite。"},
  };
  for (const auto& c : cases) EXPECT_EQ(lucidity.distill(c.draft).novice, c.novice);
}

TEST_F(LucidityTest, SageSummaryAllowsFourHundredTwentyCharacters) {
  // The sage body has a 420 cap: 200 + 1 + 219 = 420 fits, and the 10-character third sentence
  // does not. The novice text stops after the first sentence, because 420 exceeds its 240.
  const std::string draft = sentence(200) + " " + sentence(219, 'b') + " " + sentence(10, 'c');
  LucidityOut out = lucidity.distill(draft);
  EXPECT_EQ(out.novice, sentence(200));
  EXPECT_EQ(out.sage, "🪞 A reflection from the Stillglass\n" + sentence(200) + " " +
                          sentence(219, 'b') + kMantra);
}

TEST_F(LucidityTest, SentencesSplitting) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  // Headings are skipped and markdown emphasis marks are removed. A line with no end mark counts
  // only when it is the last line. That is why the unterminated "-" line vanishes while the final
  // "*" line stays with its marker stripped.
  const Case cases[] = {
      // A line without an end mark is a sentence only when it is the last line.
      {"# Title\nOne. Two!\nTail line", {"One.", "Two!", "Tail line"}},
      {"Heading\nBody ends here.\n", {"Body ends here."}},
      // No match at all: split at breaks and end marks instead.
      {"Alpha\nBeta\n...", {"Alpha", "Beta"}},
      {"池塘很静。它映照天空！好吗？", {"池塘很静。", "它映照天空！", "好吗？"}},
      {"**Bold** and *soft* and `code`.", {"Bold and soft and code."}},
      {"- first bullet\n* second bullet", {"second bullet"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lucidity::sentences(c.text), c.expected) << c.text;
}

TEST_F(LucidityTest, TidyRulesAndIdempotence) {
  struct Case {
    const char* in;
    const char* out;
  };
  // tidy makes these changes: curly quotes become straight; a spaced en dash, or a dash before a
  // line break, becomes a spaced em dash; spaces before punctuation go; three or more newlines
  // shrink to two; outer space is trimmed. The second check requires tidy to leave its own output
  // unchanged.
  const Case cases[] = {
      {"\u201CStill\u201D isn\u2019t \u2018empty\u2019", "\"Still\" isn't 'empty'"},
      {"pond \u2014\n sky", "pond — sky"},
      {"pond \u2013 sky", "pond — sky"},
      {"pond\u2013sky", "pond\u2013sky"},
      {"wait , breathe ; see !", "wait, breathe; see!"},
      {"a\n\n\n\nb", "a\n\nb"},
      {"  a \n\n\n .  ", "a."},
  };
  for (const auto& c : cases) {
    std::string once = lucidity::tidy(c.in);
    EXPECT_EQ(once, c.out) << c.in;
    EXPECT_EQ(lucidity::tidy(once), once) << c.in;
  }
}

TEST_F(LucidityTest, SourcesSectionIsReadUntilTheFirstNonBullet) {
  // The heading matches in any case, with or without bold marks or outer spaces. Entries follow
  // "-" or "•" bullets, and reading stops at the first blank line, so RIVO_L001 is left out.
  for (const char* heading : {"Sources consulted", "**SOURCES CONSULTED**", "  sources Consulted  "}) {
    std::string draft = std::string("The pond is quiet.\n\n") + heading +
                        "\n- RIVO_L025 · E1\n•   RIVO_QA127\n\n- RIVO_L001\n";
    EXPECT_EQ(lucidity.distill(draft).sources,
              (std::vector<std::string>{"RIVO_L025 · E1", "RIVO_QA127"}))
        << heading;
  }
  // A heading with trailing text on its line, or the bare word "Sources", does not open the
  // section.
  EXPECT_TRUE(lucidity.distill("Sources consulted: many.\n- RIVO_L025").sources.empty());
  EXPECT_TRUE(lucidity.distill("Sources\n- RIVO_L025").sources.empty());
}

TEST_F(LucidityTest, UnicodeInputsNeverThrow) {
  // Invalid UTF-8 bytes, lone markup and a run of 5000 periods must not throw, and any question
  // produced ends in "?".
  const std::string drafts[] = {
      "\u00A0The pond\u00A0is quiet.\u00A0", "🪞🌊🍃🌀", "卷轴回响：池塘很静", "# 🪞\n\n\n",
      "\u201Cquoted\u201D", "*", "**", "#", "。。。", std::string(5000, '.'),
      std::string("\xFF\xFE bad bytes.")};
  for (const auto& d : drafts) {
    LucidityOut out;
    EXPECT_NO_THROW(out = lucidity.distill(d)) << d;
    EXPECT_TRUE(out.guiding_question.empty() || out.guiding_question.ends_with("?")) << d;
  }
}

}  // namespace
}  // namespace sg
