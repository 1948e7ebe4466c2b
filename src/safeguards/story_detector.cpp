/*
 * Decides whether a question asks for a story. It first checks for any keyword as a substring of
 * the trimmed, lowercased question, then tries case-insensitive phrase patterns. choose_mode turns
 * that answer into a mode name.
 */
#include "safeguards/story_detector.h"

#include <algorithm>
#include <exception>

#include "util/text.h"

namespace sg::safeguards {
namespace {

const std::vector<std::string> kDefaultKeywords = {"story", "parable", "legend", "myth",
                                                   "tale",  "fable",   "saga"};

constexpr const char* kStoryPatterns[] = {
    R"(\btell (me )?(a|another) (story|parable|legend|myth|tale)\b)",
    R"(\bspeak (a|the) (parable|legend|myth)\b)",
    R"(\bonce upon (a|the) time\b)",
    R"(\bweave (me )?(a )?(story|myth|tale)\b)",
    R"(\bcan you (tell|write) (me )?(a )?(story|parable|legend|myth|tale)\b)",
    R"(\bgive me (a )?(story|parable|legend|myth|tale)\b)",
};

constexpr const char* kStoryMode = "story";

}  // namespace

StoryIntentDetector::StoryIntentDetector(std::optional<std::vector<std::string>> keywords,
                                         const std::vector<std::string>& extra_patterns)
    : keywords_(keywords ? std::move(*keywords) : kDefaultKeywords) {
  // Built-in patterns come first, and caller patterns follow in their given order.
  for (const char* p : kStoryPatterns) patterns_.emplace_back(p, Regex::I);
  for (const auto& p : extra_patterns) patterns_.emplace_back(p, Regex::I);
}

bool StoryIntentDetector::is_story_request(std::string_view query) const {
  if (query.empty()) return false;
  // Example: "Tell me about the history of Rome" contains "story", so it returns true without
  // trying any pattern.
  const std::string q = text::lower(text::trim(query));
  // Substrings on purpose: "history" holds "story", "mythical" holds "myth".
  for (const auto& k : keywords_) {
    if (q.find(k) != std::string::npos) return true;
  }
  return std::any_of(patterns_.begin(), patterns_.end(), [&](const Regex& p) { return p.test(q); });
}

std::string StoryIntentDetector::choose_mode(std::string_view query,
                                             std::string_view default_mode) const {
  // Any std::exception from detection falls back to `default_mode` instead of failing the request.
  try {
    if (is_story_request(query)) return kStoryMode;
  } catch (const std::exception&) {
  }
  return std::string(default_mode);
}

}  // namespace sg::safeguards
