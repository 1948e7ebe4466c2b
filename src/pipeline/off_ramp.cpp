/*
 * Scores a question for leaving. A pure thank-you, or a hard phrase anywhere in the lowered,
 * trimmed text, is decisive; otherwise each soft keyword matched as a whole word adds one point.
 * should_exit_gracefully compares that score with EXIT_THRESHOLD.
 */
#include "pipeline/off_ramp.h"

#include <array>

#include "util/regex.h"
#include "util/text.h"

namespace sg::off_ramp {

namespace {

// These are matched as plain substrings, so "i'm done" also hits inside a longer sentence.
constexpr std::array<std::string_view, 10> kHardPhrases = {
    "dialogue is complete", "reflection is final", "journey is complete", "i'm done",
    "i am done", "final lesson is integrated", "we can stop here", "let the pond rest",
    "no further questions", "that is all"};

constexpr std::string_view kFarewellHead =
    "Traveler, the Stillglass acknowledges your final words: '";
constexpr std::string_view kFarewellTail =
    "'\n\nThe reflection is complete. The wisdom is integrated, and the stillness is carried "
    "within. Farewell, Traveler. May the stillness of the pond always guide your path. "
    "\U0001FA9E\U0001F30A\U0001F343\U0001F300";

// Soft keywords, one point each, as whole words or word sequences (taken literally).
const std::array<Regex, 11>& soft_keywords() {
  static const std::array<Regex, 11> res = {
      Regex(R"(\bthanks\b)"),   Regex(R"(\bthank you\b)"), Regex(R"(\bgoodbye\b)"),
      Regex(R"(\bfarewell\b)"), Regex(R"(\ball set\b)"),   Regex(R"(\bthat's it\b)"),
      Regex(R"(\bthe end\b)"),  Regex(R"(\bfinished\b)"),  Regex(R"(\bconclude\b)"),
      Regex(R"(\bover\b)"),     Regex(R"(\brest\b)"),
  };
  return res;
}

}  // namespace

int get_exit_score(std::string_view question) {
  static const Regex kPureGratitude(
      R"(^\s*(thanks|thank you|thanks stillglass|thank you stillglass)[\s.!?]*$)", Regex::I);
  const std::string q = text::lower(text::trim(question));
  // "Thank you!" scores DECISIVE_SCORE. "thanks, goodbye, that's it" scores 3 from three soft
  // keywords and reaches the threshold. "thanks for the help" scores only 1.
  if (kPureGratitude.test(q)) return DECISIVE_SCORE;
  for (auto phrase : kHardPhrases) {
    if (q.find(phrase) != std::string::npos) return DECISIVE_SCORE;
  }
  int score = 0;
  for (const auto& re : soft_keywords()) {
    if (re.test(q)) ++score;
  }
  return score;
}

bool should_exit_gracefully(std::string_view question) {
  return get_exit_score(question) >= EXIT_THRESHOLD;
}

std::string generate_final_farewell(std::string_view final_words) {
  std::string out(kFarewellHead);
  // Only the traveler's words are trimmed; the fixed head and tail are added as they stand.
  out += text::trim(final_words);
  out += kFarewellTail;
  return out;
}

}  // namespace sg::off_ramp
