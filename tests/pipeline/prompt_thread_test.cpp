// The conversation the model hears: which stored turns are kept, in what order, within the
// turn and character bounds, and in what form.
#include "pipeline/prompt_thread.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using sg::Json;

Json stored_turn(const std::string& question, const std::string& answer) {
  return Json{{"query", question}, {"response", answer}, {"intent", nullptr}};
}

// q1..qn, each answered with `answer_chars` characters.
sg::History numbered_turns(int n, size_t answer_chars = 10) {
  sg::History h;
  for (int i = 1; i <= n; ++i) h.push_back(stored_turn("q" + std::to_string(i), std::string(answer_chars, 'a')));
  return h;
}

// The questions of the kept turns, checking that the roles alternate user, assistant.
std::vector<std::string> kept_questions(const Json& messages) {
  std::vector<std::string> out;
  EXPECT_EQ(messages.size() % 2, 0u) << messages;
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i]["role"], i % 2 == 0 ? "user" : "assistant") << messages;
    if (i % 2 == 0) out.push_back(messages[i]["content"]);
  }
  return out;
}

TEST(PromptThread, KeepsTheNewestTurnsOldestFirstWithinBothBounds) {
  sg::History with_gap = numbered_turns(4);
  with_gap[2]["response"] = "";  // a turn without an answer would break the alternation
  sg::History odd = numbered_turns(3);
  odd[1] = Json::array({"not", "a", "turn"});
  odd[2]["query"] = 7;
  struct Case {
    const char* name;
    sg::History history;
    sg::PromptThreadLimits limits;
    std::vector<std::string> kept;
  } cases[] = {
      {"the last three of five", numbered_turns(5), {3, 6000}, {"q3", "q4", "q5"}},
      {"fewer turns than the bound", numbered_turns(2), {3, 6000}, {"q1", "q2"}},
      {"switched off", numbered_turns(5), {0, 6000}, {}},
      {"negative turns", numbered_turns(5), {-1, 6000}, {}},
      {"no history", {}, {3, 6000}, {}},
      // Each turn is 2 + 100 characters: two fit in 250, three do not.
      {"oldest dropped to fit", numbered_turns(5, 100), {5, 250}, {"q4", "q5"}},
      {"exactly at the bound", numbered_turns(5, 100), {5, 204}, {"q4", "q5"}},
      {"newest alone too long", numbered_turns(5, 100), {5, 101}, {}},
      {"no characters", numbered_turns(5), {3, 0}, {}},
      {"empty answer left out", with_gap, {3, 6000}, {"q1", "q2", "q4"}},
      {"malformed turns left out", odd, {3, 6000}, {"q1"}},
      {"fifty stored turns", numbered_turns(50), {3, 6000}, {"q48", "q49", "q50"}},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_questions(sg::prompt_thread(c.history, c.limits)), c.kept) << c.name;
}

TEST(PromptThread, TextsPassTheQuestionsSanitiserAndCountInCodePoints) {
  // NFKC and the quote and dash rules of the question's sanitiser; "é" counts once.
  sg::History h{stored_turn("Why \u201cthe vow\u201d \u2014 caf\u00e9?", "It binds \uFB01ve keepers.")};
  Json messages = sg::prompt_thread(h, {3, 6000});
  EXPECT_EQ(messages, Json::array({Json{{"role", "user"}, {"content", "Why \"the vow\" - caf\u00e9?"}},
                                   Json{{"role", "assistant"}, {"content", "It binds five keepers."}}}));
  // 21 + 22 code points after sanitising: one fewer is too few.
  EXPECT_EQ(sg::prompt_thread(h, {3, 43}).size(), 2u);
  EXPECT_EQ(sg::prompt_thread(h, {3, 42}).size(), 0u);
}

}  // namespace
