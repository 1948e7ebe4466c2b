/*
 * Decides whether a conversation analysis may be used for the current question. A missing or
 * non-true `relevant` rejects it at once. Otherwise the verdict takes the analysis confidence and
 * a confusion risk built from topic overlap and time gap. Low confidence is tested before high
 * risk, and either one sets the reason and counts a rejection. Both values are reported even when
 * the verdict is negative.
 */
#include "safeguards/confidence_validator.h"

#include <algorithm>
#include <set>

#include "observe/metrics.h"
#include "util/text.h"

namespace sg::safeguards {
namespace {

// Whole words of four or more ASCII letters; matched against the lowercased question.
constexpr const char* kTopicWord = R"(\b[a-zA-Z]{4,}\b)";
constexpr double kHoursPerDay = 24.0;

constexpr const char* kNoRelevantContext = "no_relevant_context";
constexpr const char* kLowConfidence = "low_confidence";
constexpr const char* kHighConfusionRisk = "high_confusion_risk";

// A missing key or a non-numeric value both read as 0.0, so an absent confidence fails the
// minimum.
double number_or_zero(const Json& analysis, const char* key) {
  auto it = analysis.find(key);
  return it != analysis.end() && it->is_number() ? it->get<double>() : 0.0;
}

void count_rejection(const char* reason) { metrics::context_rejections().labels({reason}).inc(); }

}  // namespace

Json ContextVerdict::to_json() const {
  Json out = Json::object();
  out["should_use"] = should_use;
  out["confidence"] = confidence;
  out["confusion_risk"] = confusion_risk;
  out["rejection_reason"] = rejection_reason ? Json(*rejection_reason) : Json(nullptr);
  return out;
}

ConfidenceValidator::ConfidenceValidator() : topic_word_(kTopicWord) {}

ContextVerdict ConfidenceValidator::validate_context_usage(std::string_view current_query,
                                                           const Json& historical_context) const {
  ContextVerdict verdict;
  auto relevant_it = historical_context.find("relevant");
  const bool relevant = relevant_it != historical_context.end() && *relevant_it == true;
  // Only `relevant` set to JSON true passes; this rejection is not counted in the metrics.
  if (!relevant) {
    verdict.rejection_reason = kNoRelevantContext;
    return verdict;
  }
  verdict.confidence = number_or_zero(historical_context, "confidence");
  // Computed before the confidence test, so a low-confidence verdict still reports its risk.
  verdict.confusion_risk = confusion_risk(current_query, historical_context);
  if (verdict.confidence < kMinConfidence) {
    verdict.rejection_reason = kLowConfidence;
    count_rejection(kLowConfidence);
  } else if (verdict.confusion_risk > kMaxConfusionRisk) {
    verdict.rejection_reason = kHighConfusionRisk;
    count_rejection(kHighConfusionRisk);
  } else {
    verdict.should_use = true;
  }
  return verdict;
}

double ConfidenceValidator::confusion_risk(std::string_view current_query,
                                           const Json& historical_context) const {
  double total = 0.0;
  int risks = 0;

  std::set<std::string> current;
  // Historical topics are compared exactly as given, without lowercasing.
  for (auto& word : topic_word_.findall(text::lower(current_query))) current.insert(std::move(word));
  std::set<std::string> historical;
  auto topics = historical_context.find("historical_topics");
  if (topics != historical_context.end() && topics->is_array()) {
    for (const Json& t : *topics) {
      if (t.is_string()) historical.insert(t.get<std::string>());
    }
  }
  if (!current.empty() && !historical.empty()) {
    size_t shared = 0;
    for (const auto& w : current) shared += historical.count(w);
    // The size of the union: each shared word would otherwise be counted in both sets.
    const size_t all = current.size() + historical.size() - shared;
    // Example: {"train","late"} against {"train","ticket","price"} shares 1 of 4 words, a risk of
    // 0.75. Adding a 6-hour gap gives 0.25, a mean of 0.5, which exceeds 0.3.
    total += 1.0 - static_cast<double>(shared) / static_cast<double>(all);
    ++risks;
  }

  const double gap = number_or_zero(historical_context, "time_gap_hours");
  // A gap of exactly zero is treated the same as no gap and adds no risk term.
  if (gap != 0.0) {
    total += std::min(1.0, gap / kHoursPerDay);
    ++risks;
  }
  return risks ? total / risks : 0.0;
}

}  // namespace sg::safeguards
