// ConfidenceValidator: decides whether a conversation analysis is trustworthy enough to be
// woven into the question, from its confidence and the risk of mixing up topics or times.
// Rejections for low confidence or high confusion risk count in sgl_context_rejections_total.
// Thread safety: read-only after construction; call from any thread at once.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/regex.h"

namespace sg::safeguards {

// The verdict; to_json() gives {should_use, confidence, confusion_risk, rejection_reason}.
struct ContextVerdict {
  bool should_use = false;
  double confidence = 0.0;
  double confusion_risk = 0.0;
  std::optional<std::string> rejection_reason;  // null when should_use

  Json to_json() const;
};

class ConfidenceValidator {
 public:
  static constexpr double kMinConfidence = 0.4;    // a confidence of exactly this passes
  static constexpr double kMaxConfusionRisk = 0.3; // a risk of exactly this passes

  ConfidenceValidator();
  ConfidenceValidator(const ConfidenceValidator&) = delete;
  ConfidenceValidator& operator=(const ConfidenceValidator&) = delete;

  // `historical_context` is a conversation flow analysis (reads `relevant`, `confidence`,
  // `historical_topics`, `time_gap_hours`), the conversation breaker's fallback, or null.
  ContextVerdict validate_context_usage(std::string_view current_query,
                                        const Json& historical_context) const;

  // Mean of the topic risk (1 - Jaccard similarity of the question's words of four or more
  // ASCII letters and `historical_topics`, when both are non-empty) and the time risk
  // (min(1, time_gap_hours / 24), when a gap is given); 0.0 when neither applies.
  double confusion_risk(std::string_view current_query, const Json& historical_context) const;

 private:
  Regex topic_word_;
};

}  // namespace sg::safeguards
