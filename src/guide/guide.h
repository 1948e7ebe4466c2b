// Query guide: the first stage of every question. Turns the raw question into a guard result:
// intent, a refined query with canonical lore names and their aliases, a retrieval hint
// (keywords, preferred series, depth) and a one-line curiosity prompt.
//
// Pure text processing: no state, no settings read, no I/O; safe to call from any thread.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/run_ctx.h"
#include "core/settings.h"
#include "util/json.h"

namespace sg {

class Guide {
 public:
  Guide() = default;
  // The settings record is kept for the component's owner; the guide itself never reads it.
  explicit Guide(EnhancedConfig cfg) : config_(std::move(cfg)) {}

  // Never throws for any text, including empty, whitespace-only or non-ASCII input.
  // `user_ctx` (the caller's traveler map) is accepted and not read.
  GuardResult guard(std::string_view query, const Json& user_ctx = Json::object()) const;

  const EnhancedConfig& config() const { return config_; }

 private:
  EnhancedConfig config_;
};

// The steps of `guard`, exposed for tests and for callers that need one of them alone.
namespace guide {

// Runs of whitespace (the service's set, no-break space included) become one space; trimmed.
std::string normalize_spaces(std::string_view s);
// Greeting removal, typographic quotes to ASCII, canonical lore names, spaces normalised.
std::string canonicalize(std::string_view q0);
// "guide", "define", "compare", "troubleshoot" or "ask".
std::string intent_of(std::string_view q1);
// "deep" or "normal".
std::string depth_hint(std::string_view q1);
// Preferred scroll series for an intent, most preferred first; unknown intents get "ask".
std::vector<std::string> series_for_intent(std::string_view intent);
// Appends the sorted alias variants of every alias key found in the text.
std::string expand_aliases(std::string_view text);
// Word tokens plus keyword extras, sorted by code point, at most 12.
std::vector<std::string> expand_keywords(std::string_view refined_query);
// One short question ending in "?".
std::string curiosity(std::string_view refined_query, std::string_view intent);

}  // namespace guide

}  // namespace sg
