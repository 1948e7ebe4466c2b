#include "safeguards/privacy_filter.h"

#include <algorithm>
#include <array>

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

// Every digit pattern ends in four digits in a row and the e-mail pattern needs an '@', so a
// text with neither cannot match and skips the searches (the common case for answers).
struct Hints {
  bool digit_run = false;  // four or more decimal digits (any script) in a row
  bool at_sign = false;
};

Hints scan(std::string_view text) {
  constexpr int kDigitRun = 4;
  Hints h;
  int run = 0;
  for (size_t i = 0; i < text.size() && !(h.digit_run && h.at_sign);) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    bool digit;
    if (c < 0x80) {
      digit = c >= '0' && c <= '9';
      if (c == '@') h.at_sign = true;
      ++i;
    } else {
      digit = text::is_digit(text::next_cp(text, i));
    }
    run = digit ? run + 1 : 0;
    if (run >= kDigitRun) h.digit_run = true;
  }
  return h;
}

constexpr size_t kEmailIndex = 2;  // position of kEmail in the pattern list

bool may_match(size_t pattern, const Hints& h) { return pattern == kEmailIndex ? h.at_sign : h.digit_run; }

// No opt-out list exists yet: every traveler is taken as not having opted out.
bool has_opted_out(std::string_view /*traveler_id*/) { return false; }

}  // namespace

PrivacyFilter::PrivacyFilter()
    : patterns_{Regex(kIdentityNumber), Regex(kCardNumber), Regex(kEmail), Regex(kTelephone)} {}

std::string PrivacyFilter::sanitize_text(std::string_view text) const {
  std::string out(text);
  const Hints hints = scan(text);
  bool changed = false;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    // Redaction never adds digits or '@', so hints taken from the input hold for every step.
    if (!may_match(i, hints)) continue;
    const Regex& pattern = patterns_[i];
    if (!pattern.test(out)) continue;  // no rebuilt copy when nothing matches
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
  const Hints hints = scan(text);
  for (size_t i = 0; i < patterns_.size(); ++i) {
    if (may_match(i, hints) && patterns_[i].test(text)) return true;
  }
  return false;
}

}  // namespace sg::safeguards
