#include "pipeline/off_ramp.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sg::off_ramp {
namespace {

TEST(ExitScore, GratitudeHardPhrasesAndSoftKeywords) {
  struct Case {
    std::string question;
    int score;
  };
  const std::vector<Case> cases = {
      {"Thank you!", 5},
      {"thanks stillglass.", 5},
      {"  THANK YOU STILLGLASS !?.  ", 5},
      {"thanks\u00A0!", 5},
      {"Thanks for the answer", 1},
      {"thanks :)", 1},
      {"thank you, goodbye", 2},
      {"thanks, goodbye, farewell", 3},
      {"thanks thanks thanks", 1},
      {"Well, that is all, friend", 5},
      {"Please LET THE POND REST now", 5},
      {"i'm doneness", 5},  // hard phrases are plain substrings
      {"Tell me the rest of the story over the epochs, thanks", 3},
      {"the overture of a restless pond", 0},  // soft keywords need word boundaries
      {"the end is all set, that's it", 3},
      {"that\u2019s it", 0},
      {"Are we finished? Let us conclude.", 2},
      {"", 0},
      {" \u00A0\n", 0},
      {"\u8C22\u8C22 \U0001F30A thanks", 1},
      {"thanks goodbye farewell all set that's it the end finished conclude over rest "
       "thank you",
       11},
  };
  for (const auto& c : cases) EXPECT_EQ(get_exit_score(c.question), c.score) << c.question;
}

TEST(ExitScore, ThresholdIsThree) {
  EXPECT_TRUE(should_exit_gracefully("thanks, goodbye, farewell"));
  EXPECT_TRUE(should_exit_gracefully("Thank you!"));
  EXPECT_FALSE(should_exit_gracefully("thank you, goodbye"));
  EXPECT_FALSE(should_exit_gracefully(""));
}

TEST(Farewell, QuotesTheTrimmedFinalWords) {
  EXPECT_EQ(generate_final_farewell("  Goodbye, thanks, I'm finished.\n"),
            "Traveler, the Stillglass acknowledges your final words: 'Goodbye, thanks, I'm "
            "finished.'\n\nThe reflection is complete. The wisdom is integrated, and the "
            "stillness is carried within. Farewell, Traveler. May the stillness of the pond "
            "always guide your path. \U0001FA9E\U0001F30A\U0001F343\U0001F300");
  EXPECT_NE(generate_final_farewell("\u6C34").find("words: '\u6C34'\n\n"), std::string::npos);
}

}  // namespace
}  // namespace sg::off_ramp
