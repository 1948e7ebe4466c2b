/*
 * Tests StoryIntentDetector. By default it matches keywords case-insensitively as substrings of
 * the trimmed query, plus built-in phrase patterns. Constructor keywords replace the defaults,
 * while constructor patterns are added to the built-in ones. A pattern that fails to compile is
 * rejected at construction. choose_mode maps a story request to "story" and anything else to a
 * fallback mode.
 */
#include "safeguards/story_detector.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace sg::safeguards {
namespace {

TEST(StoryDetectorTest, StoryRequests) {
  struct Case {
    const char* query;
    bool story;
  };
  const Case cases[] = {
      {"What is the history of the pond?", true},  // "history" holds "story"
      {"once upon a time", true},
      {"Is the tide MYTHICAL?", true},
      {"  Give me a Parable  ", true},
      {"Once Upon The Time there was a pond", true},
      {"Tell me about the vow", false},
      {"", false},
      {"   ", false},
  };
  StoryIntentDetector detector;
  // Blank and whitespace-only queries are never story requests; "history" matches because keywords
  // are found as substrings.
  for (const Case& c : cases) EXPECT_EQ(detector.is_story_request(c.query), c.story) << c.query;
}

TEST(StoryDetectorTest, ConfiguredKeywordsReplaceAndPatternsExtend) {
  // The first argument is an optional keyword list that replaces the defaults; the second is a
  // list of regular expressions appended to the built-in patterns.
  StoryIntentDetector detector(std::vector<std::string>{"ballad"}, {R"(\brecount the \w+)"});
  EXPECT_TRUE(detector.is_story_request("Sing a BALLAD of the tide"));
  EXPECT_FALSE(detector.is_story_request("the history of the pond"));  // default keywords gone
  EXPECT_TRUE(detector.is_story_request("once upon a time"));          // built-in patterns stay
  EXPECT_TRUE(detector.is_story_request("Recount the crossing"));
  // With nullopt the default keywords stay; the unclosed group is compiled in the constructor, so
  // the error surfaces there as invalid_argument.
  EXPECT_THROW(StoryIntentDetector(std::nullopt, {"(unclosed"}), std::invalid_argument);
}

TEST(StoryDetectorTest, ChooseMode) {
  StoryIntentDetector detector;
  EXPECT_EQ(detector.choose_mode("Give me a parable"), "story");
  // The fallback mode is "reflection" when none is given; an empty query falls back like any
  // non-story query.
  EXPECT_EQ(detector.choose_mode(""), "reflection");
  EXPECT_EQ(detector.choose_mode("Tell me about the vow", "guide"), "guide");
}

}  // namespace
}  // namespace sg::safeguards
