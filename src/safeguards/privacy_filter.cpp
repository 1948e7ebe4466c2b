#include "safeguards/privacy_filter.h"

#include <algorithm>

#include "observe/metrics.h"
#include "util/text.h"

namespace sg::safeguards {
namespace {

// Identity number, card number, e-mail address, telephone number; applied in this order.
constexpr const char* kIdentityNumber = R"(\b\d{3}-\d{2}-\d{4}\b)";
constexpr const char* kCardNumber = R"(\b\d{16}\b)";
constexpr const char* kEmail = R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Z|a-z]{2,}\b)";
constexpr const char* kTelephone = R"(\b\+?\d{1,3}[-.\s]?\(?\d{3}\)?[-.\s]?\d{3}[-.\s]?\d{4}\b)";

constexpr const char* kRedacted = "[REDACTED]";
constexpr size_t kMinQuestionLength = 3;
constexpr std::array<std::string_view, 5> kShortQuestions = {"?", "??", "???", "!", "!!"};

constexpr const char* kTextSanitization = "text_sanitization";
constexpr const char* kShortQueryRejection = "short_query_rejection";
constexpr const char* kSensitiveContentRejection = "sensitive_content_rejection";
constexpr const char* kOptOutRejection = "opt_out_rejection";

void count_event(const char* type) { metrics::privacy_events().labels({type}).inc(); }

// No opt-out list exists yet: every traveler is taken as not having opted out.
bool has_opted_out(std::string_view /*traveler_id*/) { return false; }

}  // namespace

PrivacyFilter::PrivacyFilter()
    : patterns_{Regex(kIdentityNumber), Regex(kCardNumber), Regex(kEmail), Regex(kTelephone)} {}

std::string PrivacyFilter::sanitize_text(std::string_view text) const {
  std::string out(text);
  bool changed = false;
  for (const Regex& pattern : patterns_) {
    // Searching first keeps the common case (nothing to redact) free of rebuilt copies.
    if (!pattern.test(out)) continue;
    out = pattern.sub(out, kRedacted);
    changed = true;
  }
  if (changed) count_event(kTextSanitization);
  return out;
}

bool PrivacyFilter::should_store_conversation(std::string_view traveler_id, std::string_view query,
                                              std::string_view response) const {
  const std::string_view question = text::trim(query);
  if (text::length(question) < kMinQuestionLength ||
      std::find(kShortQuestions.begin(), kShortQuestions.end(), question) != kShortQuestions.end()) {
    count_event(kShortQueryRejection);
    return false;
  }
  if (contains_sensitive(response)) {
    count_event(kSensitiveContentRejection);
    return false;
  }
  if (has_opted_out(traveler_id)) {
    count_event(kOptOutRejection);
    return false;
  }
  return true;
}

bool PrivacyFilter::contains_sensitive(std::string_view text) const {
  return std::any_of(patterns_.begin(), patterns_.end(),
                     [&](const Regex& p) { return p.test(text); });
}

}  // namespace sg::safeguards
