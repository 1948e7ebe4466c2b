/*
 * Checks word_tokens and is_stop_word: word_tokens lower-cases its input and returns runs of ASCII
 * letters, digits, hyphens and apostrophes, in order and with repeats, minus stop words.
 */
#include "util/words.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sg {
namespace {

using Strings = std::vector<std::string>;

TEST(WordTokens, RunsOfAsciiLettersDigitsHyphensAndApostrophes) {
  struct Case {
    std::string in;
    Strings out;
  };
  // The first case shows a hyphen or apostrophe kept inside a run but not at its start, and "The"
  // dropped as a stop word.
  const std::vector<Case> cases = {
      {"The Lotus-Pond's ECHO, 777 times; -dash 'quote",
       {"lotus-pond's", "echo", "777", "times", "dash", "quote"}},
      {"echo echo", {"echo", "echo"}},  // order and repeats kept
      {"", {}},
      {" \u00A0 ", {}},
      // Non-ASCII letters break a run; the Kelvin sign lower-cases to an ASCII k.
      {"caf\u00E9 na\u00EFve \u6C34 \u212A \U0001F30A", {"caf", "na", "ve", "k"}},
      {"\xFF\xFEok", {"ok"}},
  };
  for (const auto& c : cases) EXPECT_EQ(word_tokens(c.in), c.out) << c.in;
}

TEST(WordTokens, AllSixtyEightStopWordsAreDropped) {
  const std::string all =
      "a an the and or but if then else of for to in on at with by from about into over after "
      "before between within is are was were be being been do does did doing why how what when "
      "where who whom which that this these those often ever never always it its their his her "
      "your my our as i you we they them me us";
  EXPECT_TRUE(word_tokens(all).empty());
  // Tokens are lower-cased before the stop-word check, so capitalised stop words are dropped too.
  EXPECT_TRUE(word_tokens("THE And OF").empty());
  EXPECT_EQ(word_tokens("whose theirs ours"), (Strings{"whose", "theirs", "ours"}));
}

TEST(StopWords, ExpectsLowerCaseWords) {
  EXPECT_TRUE(is_stop_word("the"));
  EXPECT_TRUE(is_stop_word("us"));
  // is_stop_word compares as given, without lower-casing, so callers must pass lower-case words.
  EXPECT_FALSE(is_stop_word("The"));
  EXPECT_FALSE(is_stop_word("lotus"));
  EXPECT_FALSE(is_stop_word(""));
}

}  // namespace
}  // namespace sg
