/*
 * Tests for ConfidenceValidator::validate_context_usage, which takes a query and an analysis
 * object and decides whether past context should be used. Each case checks the verdict fields
 * (should_use, confidence, confusion_risk, rejection_reason) and checks that only the counter for
 * the given rejection reason moved, by exactly one. A last test fixes the key order and the number
 * formats of the verdict's JSON form.
 */
#include "safeguards/confidence_validator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "observe/metrics.h"

namespace sg::safeguards {
namespace {

// The rejection counters are process-wide, so each case reads them before and after its call.
double rejections(const char* reason) { return metrics::context_rejections().labels({reason}).value(); }

// update merges extra into the base object, so any key other than "relevant" can be added.
Json relevant(Json extra = Json::object()) {
  Json a = Json{{"relevant", true}};
  a.update(extra);
  return a;
}

TEST(ConfidenceValidatorTest, VerdictsAndTheirCounters) {
  struct Case {
    const char* name;
    const char* query;
    Json analysis;
    bool should_use;
    double confidence;
    double risk;
    std::optional<std::string> reason;
  };
  const Json breaker_fallback = {{"relevant", false}, {"confidence", 0.0}, {"safe_to_use", false}};
  // Expected rules: an analysis whose "relevant" is not boolean true is rejected with zero
  // figures; a confidence below 0.4 gives low_confidence, and that check wins over a high risk; a
  // risk of exactly 0.3 still passes, while 0.75 and 1.0 give high_confusion_risk.
  const Case cases[] = {
      {"null", "q", Json(), false, 0.0, 0.0, "no_relevant_context"},
      {"empty", "q", Json::object(), false, 0.0, 0.0, "no_relevant_context"},
      {"breaker fallback", "q", breaker_fallback, false, 0.0, 0.0, "no_relevant_context"},
      {"relevant not a boolean", "q", Json{{"relevant", 1}, {"confidence", 0.9}}, false, 0.0, 0.0,
       "no_relevant_context"},
      {"no confidence", "pond vow", relevant(), false, 0.0, 0.0, "low_confidence"},
      {"just below", "pond", relevant({{"confidence", 0.39}}), false, 0.39, 0.0, "low_confidence"},
      {"exactly 0.4 passes", "pond", relevant({{"confidence", 0.4}}), true, 0.4, 0.0, std::nullopt},
      {"time and topics", "pond vow patience",
       relevant({{"confidence", 0.5}, {"historical_topics", {"pond", "patience"}}, {"time_gap_hours", 6}}),
       true, 0.5, 0.125, std::nullopt},
      {"risk exactly 0.3 passes", "q", relevant({{"confidence", 0.9}, {"time_gap_hours", 7.2}}), true,
       0.9, 0.3, std::nullopt},
      {"old turn", "q", relevant({{"confidence", 0.9}, {"time_gap_hours", 48}}), false, 0.9, 1.0,
       "high_confusion_risk"},
      {"other topics", "Where is Mossel?",
       relevant({{"confidence", 0.9}, {"historical_topics", {"lirren", "mossel", "tide"}}}), false, 0.9,
       1.0 - 1.0 / 4.0, "high_confusion_risk"},
      {"null gap and no shared words", "the vow",
       relevant({{"confidence", 0.9}, {"historical_topics", {"pond"}}, {"time_gap_hours", nullptr}}),
       true, 0.9, 0.0, std::nullopt},
      {"low confidence wins over risk", "q",
       relevant({{"confidence", 0.1}, {"time_gap_hours", 48}}), false, 0.1, 1.0, "low_confidence"},
  };
  ConfidenceValidator validator;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double low = rejections("low_confidence");
    const double high = rejections("high_confusion_risk");
    ContextVerdict v = validator.validate_context_usage(c.query, c.analysis);
    EXPECT_EQ(v.should_use, c.should_use);
    EXPECT_DOUBLE_EQ(v.confidence, c.confidence);
    EXPECT_DOUBLE_EQ(v.confusion_risk, c.risk);
    EXPECT_EQ(v.rejection_reason, c.reason);
    // An empty optional compares unequal to the string, so only the matching reason may add one.
    EXPECT_EQ(rejections("low_confidence") - low, c.reason == "low_confidence" ? 1 : 0);
    EXPECT_EQ(rejections("high_confusion_risk") - high, c.reason == "high_confusion_risk" ? 1 : 0);
  }
}

TEST(ConfidenceValidatorTest, VerdictMapKeepsItsKeyOrder) {
  ConfidenceValidator validator;
  // confidence prints as 1.0 even when the analysis held the integer 1, and a missing reason
  // prints as null.
  EXPECT_EQ(validator.validate_context_usage("q", Json()).to_json().dump(),
            R"({"should_use":false,"confidence":0.0,"confusion_risk":0.0,)"
            R"("rejection_reason":"no_relevant_context"})");
  EXPECT_EQ(validator.validate_context_usage("q", relevant({{"confidence", 1}})).to_json().dump(),
            R"({"should_use":true,"confidence":1.0,"confusion_risk":0.0,"rejection_reason":null})");
}

}  // namespace
}  // namespace sg::safeguards
