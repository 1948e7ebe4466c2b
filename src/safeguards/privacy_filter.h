// PrivacyFilter: finds personal data (identity numbers, card numbers, e-mail addresses,
// telephone numbers) in text, redacts it, and decides whether a conversation turn may be
// stored. Each decision that changes or refuses something counts in sgl_privacy_events_total.
// Thread safety: read-only after construction (patterns are compiled once); call from any
// thread at once.
#pragma once
#include <array>
#include <string>
#include <string_view>

#include "util/regex.h"

namespace sg::safeguards {

class PrivacyFilter {
 public:
  PrivacyFilter();
  PrivacyFilter(const PrivacyFilter&) = delete;
  PrivacyFilter& operator=(const PrivacyFilter&) = delete;

  // Every match of every sensitive pattern, in pattern order, replaced by "[REDACTED]".
  std::string sanitize_text(std::string_view text) const;
  // False for a question too short to be worth keeping, an answer holding personal data, or a
  // traveler who opted out; true otherwise.
  bool should_store_conversation(std::string_view traveler_id, std::string_view query,
                                 std::string_view response) const;

 private:
  bool contains_sensitive(std::string_view text) const;

  std::array<Regex, 4> patterns_;
};

}  // namespace sg::safeguards
