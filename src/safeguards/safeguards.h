// The process-wide safeguards: the three circuit breakers of the enrichment stages, the
// privacy filter, the confidence validator and the story detector, one instance each.
// load() creates them all while the service loads; the getters create on first use as well,
// so that tests need no set-up. Thread safety: the getters and the instances may be used from
// any thread (each instance states its own rules).
#pragma once
#include <string>
#include <string_view>

#include "safeguards/circuit_breaker.h"
#include "safeguards/confidence_validator.h"
#include "safeguards/privacy_filter.h"
#include "safeguards/story_detector.h"
#include "util/json.h"

namespace sg::safeguards {

void load();

CircuitBreaker& temporal_breaker();      // "temporal", default configuration
CircuitBreaker& symbol_breaker();        // "symbol"
CircuitBreaker& conversation_breaker();  // "conversation"
const PrivacyFilter& privacy_filter();
const ConfidenceValidator& confidence_validator();
const StoryIntentDetector& story_detector();

// The shared story detector's answers.
bool is_story_request(std::string_view query);
std::string choose_mode(std::string_view query, std::string_view default_mode = "reflection");

// The safeguards report, keys in this order: temporal, symbol, conversation (each breaker's
// status map, read without its lock), privacy_filter and confidence_validator ("active").
Json status_report();

}  // namespace sg::safeguards
