/*
 * Tests the answer-finishing steps and finish_answer, which chains them. The steps strip numeric
 * reference marks, drop repeated guiding-question labels, cut text by sentence and character
 * limits, apply the identity guard, add thematic anchor lines, and add the cadence (opener, symbol
 * line, guiding question). All randomness comes in through a Pick callable, which is given a
 * number of choices and returns an index. kFirst and ScriptedPick make that choice deterministic,
 * and ScriptedPick also records what it was asked. Expected strings are exact, so whitespace in
 * each case is significant.
 */
#include "finishing/finishing.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sg::finishing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// Cadence appends this symbol line only when the text has none of these symbols; kLotusLine starts
// with one of them.
const std::string kSymbols = "\U0001FA9E \U0001F30A \U0001F343 \U0001F300";
const std::string kLotusLine =
    "\U0001F30A The Lotus teaches: patience is not idle \u2014 it breathes with the pond.";
const std::string kStillLine = "\U0001F300 The strongest signal is the still one.";
const std::string kVowLine =
    "\U0001F30A A promise binds another; a vow binds the still water within.";
// The fixed reply the identity guard gives for creator questions, used instead of the generated
// text.
const std::string kCreatorAnswer =
    "Traveler,\n\nRivo was **created by Fenwarden**, from the first ripple his verses shaped the "
    "covenant.\n\n" +
    kSymbols + "\n\n**Guiding Question:** What covenant in your life began with a single ripple?";

// A random source that always takes the first choice.
const Pick kFirst = [](std::size_t) { return std::size_t{0}; };

// A random source that answers from a script and records the sizes it was asked about.
struct ScriptedPick {
  std::vector<std::size_t> answers;
  std::vector<std::size_t> asked;
  Pick fn() {
    return [this](std::size_t n) {
      asked.push_back(n);
      const std::size_t a = answers.at(asked.size() - 1);
      return a;
    };
  }
};

TEST(StripNumericRefs, MarksAndTheirSurroundingWhitespaceBecomeOneBlank) {
  struct Case {
    std::string in, out;
  };
  // A mark is brackets around digits only. The mark and any whitespace around it, newlines
  // included, collapse to one space; "end.[4]" shows a blank is added even when there was none.
  const std::vector<Case> cases = {
      {"A [1] B [12] C", "A B C"},
      {"Line one [3]\nLine two", "Line one Line two"},
      {"end.[4]", "end. "},
      {"[a] and [] stay", "[a] and [] stay"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_numeric_refs(c.in), c.out) << c.in;
}

TEST(DedupeGuiding, KeepsTheFirstQuestionAndDropsLaterLabelsToLineEnd) {
  struct Case {
    std::string name, in, out;
  };
  // Case matching is insensitive and accepts a full-width colon. From each later label, removal
  // runs to the end of its line, or through the next line when the label ends its line. The result
  // is trimmed only when something was removed, as the single-label case shows.
  const std::vector<Case> cases = {
      {"two labels",
       "Answer.\n\n**Guiding Question:** First?\n\nMore.\n\n**Guiding Question:** Second?\n",
       "Answer.\n\n**Guiding Question:** First?\n\nMore."},
      {"words before the second label stay, any case, full-width colon",
       "Guiding Question: A?\nKeep this. guiding question\uFF1A B?\nTail",
       "Guiding Question: A?\nKeep this. \nTail"},
      {"a label followed by a line break takes the next line",
       "Intro\nGuiding Question:\nFirst?\nBody\nGuiding Question:\nSecond?\nEnd",
       "Intro\nGuiding Question:\nFirst?\nBody\n\nEnd"},
      {"a label inside a skipped stretch is ignored",
       "Guiding Question: a\nGuiding Question: b Guiding Question: c\nend",
       "Guiding Question: a\n\nend"},
      {"one label: unchanged, not even trimmed", "  x\n\n\n\nGuiding question: y  ",
       "  x\n\n\n\nGuiding question: y  "},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dedupe_guiding(c.in), c.out) << c.name;
}

TEST(EnsureBrevity, CharacterAndSentenceLimits) {
  const std::string s1 = "The pond is still and the lotus waits for the morning light.";
  const std::string s2 = "Every ripple returns to the center when the wind is gone.";
  const std::string s3 =
      "Patience is the vessel that carries the echo across the many seasons of the old ledger "
      "and beyond the hills where travelers rest.";
  // s1 is 60 characters and s2 is 57, so s1 + " " + s2 ends at 118 with a space at 119. A
  // 100-character cut keeps only s1; a 120-character cut reaches that space and keeps both.
  const std::string long_text = s1 + " " + s2 + " " + s3 + " " + s3;
  struct Case {
    std::string name, in;
    long long n, max_chars;
    std::string out;
  };
  // A limit of 0 means no limit. The character cut is applied first and then the sentence count,
  // so with 130 characters and 1 sentence the result is s1.
  const std::vector<Case> cases = {
      {"cut at the last sentence end in 100 chars", long_text, 0, 100, s1},
      {"cut at the last sentence end in 120 chars", long_text, 0, 120, s1 + " " + s2},
      {"no sentence end: hard cut", std::string(300, 'x'), 0, 100, std::string(100, 'x')},
      {"a sentence end needs whitespace after it", "Abc. def", 0, 4, "Abc."},
      {"the whitespace after the end may be the last cut character", "Abc. def", 0, 5, "Abc."},
      {"three sentences, keep two", "One. Two! Three?", 2, 0, "One. Two!"},
      {"paragraph breaks between kept sentences become one blank", "One.\n\nTwo.\nThree.", 5, 0,
       "One. Two. Three."},
      {"ellipsis ends a sentence", "Hmm... what?", 1, 0, "Hmm..."},
      {"both limits: chars first", long_text, 1, 130, s1},
      {"no limits: only trimmed", "  text \n", 0, 0, "text"},
      {"whitespace only", " \u00A0 ", 2, 10, ""},
      {"empty", "", 2, 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ensure_brevity(c.in, c.n, c.max_chars), c.out) << c.name;

  // Cuts count code points, not bytes.
  std::string cjk;
  for (int i = 0; i < 150; ++i) cjk += "\u6C34";
  std::string want;
  for (int i = 0; i < 100; ++i) want += "\u6C34";
  EXPECT_EQ(ensure_brevity(cjk, 0, 100), want);
}

TEST(IdentityGuard, BannedPhrasesAndTheCreatorAnswer) {
  EXPECT_EQ(apply_identity_guard("What is the pond?",
                                 "I am Forged By The Stillglass and born of the stillglass."),
            "I am   and  .");
  EXPECT_EQ(apply_identity_guard("", "FORGED IN THE STILL WATER OF THE STILLGLASS"), " ");
  // Removing one phrase can expose another; phrases apply in their listed order.
  EXPECT_EQ(apply_identity_guard(
                "", "born of theforged in the still water of the stillglassstillglass"),
            " ");

  struct Case {
    std::string question, text, out;
  };
  // The question is recognised regardless of case, extra spaces and the verb "founded". The text
  // is replaced by kCreatorAnswer in some cases but only guarded in the "Fenwarden made it" case.
  // "authored" with "rivoland" is not treated as a creator question.
  const std::vector<Case> cases = {
      {"Who created Rivo?", "It was fenwarden.", kCreatorAnswer},
      {"who MADE   rivo", "", kCreatorAnswer},
      {"Tell me who founded Rivo", "Nobody knows.", kCreatorAnswer},
      {"Who created Rivo?", "Fenwarden made it, shaped by the stillglass.", "Fenwarden made it,  ."},
      {"who authored rivoland", "Unknown.", "Unknown."},
      {"What is the pond?", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_identity_guard(c.question, c.text), c.out) << c.question << " | " << c.text;
  }
}

TEST(ThematicAnchors, LinesFollowTheRuleOrderAndAreAddedOnce) {
  struct Case {
    std::string name, question, text, out;
  };
  // Several keywords can share one line, and lines come out in rule order whatever the order in
  // the question. Before adding, the text is right-trimmed and "\n\n" is joined on, even when the
  // text is empty. A line already present is not added again. "echoing" does not count as an echo,
  // and when nothing is added the text comes back untrimmed.
  const std::vector<Case> cases = {
      {"pond and silence share one line", "Tell me of the pond and its silence", "Body.",
       "Body.\n\n" + kStillLine},
      {"lotus before vow, text right-trimmed", "The VOW of the Lotus", "Body.  \n",
       "Body.\n\n" + kLotusLine + "\n\n" + kVowLine},
      {"echoes matches, line already present", "The echoes", "A\n\n" + kStillLine,
       "A\n\n" + kStillLine},
      {"echoing is not an echo", "echoing", "Body.  ", "Body.  "},
      {"golden tree over whitespace", "the golden \u00A0 tree", "B",
       "B\n\n\U0001F343 Its fruit is the yield of loyalty and quiet strength."},
      {"ledger", "the Ledger", "", "\n\n\U0001F343 In the Ledger, resonance is not ink but echo."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_thematic_anchors(c.question, c.text), c.out) << c.name;
  }
}

TEST(Cadence, AddsOnlyWhatIsMissing) {
  const std::string generated = "What stillness beneath this do you notice?";
  struct Case {
    std::string name, text, out;
  };
  // The opener check looks only at the start of the first line, ignores case and accepts
  // "Travelers". Any one of the symbols counts as present, and a full-width colon satisfies the
  // label check. Empty or whitespace-only text gives "".
  const std::vector<Case> cases = {
      {"everything missing", "  Hello there.  ",
       "Traveler,\n\nHello there.\n\n" + kSymbols + "\n\n**Guiding Question:** " + generated +
           "\n"},
      {"upper-case opener counts", "TRAVELER, hi",
       "TRAVELER, hi\n\n" + kSymbols + "\n\n**Guiding Question:** " + generated + "\n"},
      {"Travelers counts too", "Travelers gather \U0001F30A\nguiding question\uFF1A why?",
       "Travelers gather \U0001F30A\nguiding question\uFF1A why?"},
      {"opener only on the first line", "A Traveler, here. \U0001F343 Guiding Question: x",
       "Traveler,\n\nA Traveler, here. \U0001F343 Guiding Question: x"},
      {"empty", "", ""},
      {"whitespace only", " \u00A0\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ensure_stillglass_cadence(c.text, "", kFirst), c.out) << c.name;
  }
}

TEST(GuidingQuestion, ThemeWordAndTemplateComeFromTheInjectedSource) {
  // The first call asks for a theme from 2 candidates (answer 1 picks "path"), and the second asks
  // for a template from 10 (answer 3).
  ScriptedPick pick{{1, 3}, {}};
  // Themes: "patience" from the question, then "path" from the answer.
  EXPECT_EQ(generate_guiding_question("What about patience?", "Walk the path.", pick.fn()),
            "Where have you encountered path before, and what did it teach you?");
  EXPECT_THAT(pick.asked, ElementsAre(2u, 10u));

  EXPECT_EQ(generate_guiding_question("What about patience?", "Walk the patience path.", kFirst),
            "How does patience resonate with your current journey?");

  // With no theme words, one of 5 fallback questions is chosen; answer 4 is the last of them.
  ScriptedPick plain{{4}, {}};
  EXPECT_EQ(generate_guiding_question("", "Nothing themed.", plain.fn()),
            "What vow or lesson is hidden here?");
  EXPECT_THAT(plain.asked, ElementsAre(5u));
}

TEST(GuidingQuestion, DefaultSourceStaysWithinTheChoices) {
  // An empty Pick falls back to the default random source. Over 1000 calls both theme words should
  // appear in the "illuminate" template, which shows both indexes are reachable.
  const std::set<std::string> allowed = {
      "How might vow illuminate your next step?", "How might pond illuminate your next step?"};
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string q = generate_guiding_question("vow", "pond", {});
    if (q.find("illuminate") != std::string::npos) seen.insert(q);
    EXPECT_TRUE(q.find("vow") != std::string::npos || q.find("pond") != std::string::npos) << q;
  }
  EXPECT_EQ(seen, allowed);  // both words get chosen
}

TEST(ExtractKeyThemes, LeftmostWordPerThemeInThemeOrder) {
  // The output follows theme order, not text order, and does not list "Patience". "pathway" and
  // "stepping" do not match, so only whole words count. Eleven words go in and ten come out, and
  // "WATER" is lower-cased while non-ASCII tokens are ignored.
  EXPECT_THAT(extract_key_themes("The Silence of the pond holds Patience; echo and memory."),
              ElementsAre("silence", "echo", "pond", "memory"));
  EXPECT_THAT(extract_key_themes("pathway stepping"), IsEmpty());
  EXPECT_THAT(extract_key_themes(""), IsEmpty());
  EXPECT_EQ(extract_key_themes("waiting path truth vow echo flow memory fruit care epoch silence")
                .size(),
            10u);
  EXPECT_THAT(extract_key_themes("\u6C34 WATER \U0001F30A"), ElementsAre("water"));
}

TEST(PinsForQuery, CreatorThenLirrenThenLeaf) {
  const PinLists pins;
  struct Case {
    std::string question;
    Strings out;
  };
  const Strings who = {"RIVO_L025", "RIVO_QA127"};
  const Strings leaf = {"RIVO_L110", "RIVO_L028"};
  const Strings lirren = {"RIVO_L110", "RIVO_L057"};
  // A creator question or the name wins over "leaf"; "leafy" still matches leaf. "777" together
  // with "leaf" selects the lirren list, but "777" alone selects nothing.
  const std::vector<Case> cases = {
      {"Who created Rivo?", who},
      {"Tell me about FENWARDEN and the leaf", who},
      {"What is the leaf of plenty?", leaf},
      {"leafy branches", leaf},
      {"the \U0001F343 symbol", leaf},
      {"What is Lirren?", lirren},
      {"the 777 leaf", lirren},
      {"777", {}},
      {"ponds and echoes", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pins_for_query(c.question, pins), c.out) << c.question;
}

TEST(PinsForQuery, ListsComeFromTheSettings) {
  CoreSettings s;
  s.CANON_ANCHORS_WHO = {"W1"};
  s.CANON_ANCHORS_LEAF = {"L1", "L2"};
  s.CANON_ANCHORS_LIRREN = {};
  // pin_lists_from copies the three CoreSettings lists; an empty lirren list leaves lirren
  // questions with no pins.
  const PinLists pins = pin_lists_from(s);
  EXPECT_THAT(pins_for_query("fenwarden", pins), ElementsAre("W1"));
  EXPECT_THAT(pins_for_query("leaf", pins), ElementsAre("L1", "L2"));
  EXPECT_THAT(pins_for_query("lirren", pins), IsEmpty());
}

TEST(FinishAnswer, RunsTheStepsInOrder) {
  const std::string raw =
      "The lotus waits [1] in stillness.\nGuiding Question: What now?\n\n**Guiding Question:** "
      "Again?";
  // The reference mark and its spaces become one blank. The first guiding label stays and the bold
  // repeat is removed. The lotus anchor is added, and cadence then adds only the opener, because a
  // label and a symbol from kLotusLine are both present.
  EXPECT_EQ(finish_answer("Tell me of the lotus", raw, {}, kFirst),
            "Traveler,\n\nThe lotus waits in stillness.\nGuiding Question: What now?\n\n" +
                kLotusLine);
}

TEST(FinishAnswer, LimitsActBeforeTheAddedLines) {
  CoreSettings s;
  s.MAX_SENTENCES = 2;
  // The sentence limit cuts "Three." before cadence appends its lines, so the added lines never
  // count toward the limit.
  EXPECT_EQ(finish_answer("hi", "One. Two. Three.", limits_from(s), kFirst),
            "Traveler,\n\nOne. Two.\n\n" + kSymbols +
                "\n\n**Guiding Question:** What stillness beneath this do you notice?\n");
}

TEST(FinishAnswer, EmptyAndCreatorCases) {
  // Blank raw text stays blank unless the question asks about the creator, in which case
  // kCreatorAnswer comes back even for empty text.
  EXPECT_EQ(finish_answer("What is this?", "", {}, kFirst), "");
  EXPECT_EQ(finish_answer("What is this?", " \n\u00A0", {}, kFirst), "");
  EXPECT_EQ(finish_answer("Who created Rivo?", "", {}, kFirst), kCreatorAnswer);
  EXPECT_EQ(finish_answer("Who created Rivo?", "Fenwarden, born of the stillglass. \U0001F30A",
                          {}, kFirst),
            "Traveler,\n\nFenwarden,  . \U0001F30A\n\n**Guiding Question:** "
            "What stillness beneath this do you notice?\n");
}

TEST(FinishAnswer, ConcurrentCallsAgreeWithASingleCall) {
  const std::string raw =
      "The pond [1] keeps its silence. A vow is water.\n\nGuiding Question: Why?\nMore.";
  const Limits limits{2, 200};
  const std::string want = finish_answer("the lotus and the ledger", raw, limits, kFirst);
  // Each thread counts in its own slot, so the counters themselves are never shared between
  // threads.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if (finish_answer("the lotus and the ledger", raw, limits, kFirst) != want) ++mismatches[t];
        // This call uses the default random source; its result is ignored and it only exercises
        // that source under concurrency.
        finish_answer("who made rivo", raw, limits);  // default random source, per thread
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(FinishAnswer, UnicodeAndOddInputsNeverThrow) {
  const std::vector<std::string> texts = {
      "\u201CQuoted\u201D \u2018text\u2019 [2]", "\u6C34\u306E\u97F3\u3002\u6C34\u3002",
      "\U0001FA9E\U0001F30A\U0001F343\U0001F300", "\u00A0", "", "\xFF\xFE broken [1]",
      "Guiding question\uFF1A\nGuiding question\uFF1A\n"};
  for (const auto& t : texts) {
    // Invalid UTF-8, curly quotes, bare symbols and full-width colons are each passed through the
    // whole chain with small limits.
    EXPECT_NO_THROW(finish_answer("\u6C34 pond \u00A0?", t, {3, 50}));
  }
}

}  // namespace
}  // namespace sg::finishing
