// The grouping key of a question: the rule that decides which asks are one gap.
#include <gtest/gtest.h>

#include "records/insights.h"

namespace {

TEST(GroupKey, PhrasingsOfOneQuestionShareAKey) {
  struct Case {
    const char* question;
    const char* key;
  } cases[] = {
      {"Who built the Heron Bridge?", "bridge built heron"},
      {"the heron bridge: who built it", "bridge built heron"},
      {"HERON  bridge, built... who?!", "bridge built heron"},
      {"bridge bridge heron built", "bridge built heron"},       // repeats once
      {"Ÿmir's Ärk", "s ärk ÿmir"},                              // Unicode letters lower-cased
      {"Was ist Ärk-7?", "7 ist ärk"},                           // digits are words; hyphens split
      {"who is it?", ""},                                        // stop words only
      {"[REDACTED] asked about tides", "asked redacted tides"},  // the redacted text, as stored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(sg::group_key(c.question), c.key);
  }
}

}  // namespace
