/*
 * Keeps one function-local static `Shared` holding every safeguard. It is built on the first call
 * of shared(), and C++ makes that first construction thread-safe. load() and all getters reach the
 * instances through it, so none exists twice.
 */
#include "safeguards/safeguards.h"

namespace sg::safeguards {
namespace {

constexpr const char* kActive = "active";

struct Shared {
  CircuitBreaker temporal{"temporal"};
  CircuitBreaker symbol{"symbol"};
  CircuitBreaker conversation{"conversation"};
  PrivacyFilter privacy;
  ConfidenceValidator validator;
  StoryIntentDetector story;
};

Shared& shared() {
  static Shared s;
  return s;
}

}  // namespace

// Forces construction during loading, so the first request does not pay for building the
// instances.
void load() { (void)shared(); }

CircuitBreaker& temporal_breaker() { return shared().temporal; }
CircuitBreaker& symbol_breaker() { return shared().symbol; }
CircuitBreaker& conversation_breaker() { return shared().conversation; }
const PrivacyFilter& privacy_filter() { return shared().privacy; }
const ConfidenceValidator& confidence_validator() { return shared().validator; }
const StoryIntentDetector& story_detector() { return shared().story; }

bool is_story_request(std::string_view query) { return story_detector().is_story_request(query); }

std::string choose_mode(std::string_view query, std::string_view default_mode) {
  return story_detector().choose_mode(query, default_mode);
}

// Breaker statuses are read without their locks and may show a transition half done.
Json status_report() {
  Json out = Json::object();
  out["temporal"] = temporal_breaker().get_status();
  out["symbol"] = symbol_breaker().get_status();
  out["conversation"] = conversation_breaker().get_status();
  out["privacy_filter"] = kActive;
  out["confidence_validator"] = kActive;
  return out;
}

}  // namespace sg::safeguards
