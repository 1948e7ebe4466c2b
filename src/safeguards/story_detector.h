// StoryIntentDetector: recognises requests for a story, parable or legend (by keyword as a
// substring, then by phrase patterns) and picks the answer mode.
// Thread safety: read-only after construction (keywords and patterns fixed then); call from
// any thread at once.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/regex.h"

namespace sg::safeguards {

class StoryIntentDetector {
 public:
  // `keywords` replaces the default list when given; `extra_patterns` (case-insensitive) are
  // tried after the built-in ones. Throws std::invalid_argument for a pattern that does not
  // compile.
  explicit StoryIntentDetector(std::optional<std::vector<std::string>> keywords = std::nullopt,
                               const std::vector<std::string>& extra_patterns = {});
  StoryIntentDetector(const StoryIntentDetector&) = delete;
  StoryIntentDetector& operator=(const StoryIntentDetector&) = delete;

  bool is_story_request(std::string_view query) const;
  // "story" for a story request, else `default_mode`; any error also gives `default_mode`.
  std::string choose_mode(std::string_view query, std::string_view default_mode = "reflection") const;

 private:
  std::vector<std::string> keywords_;
  std::vector<Regex> patterns_;
};

}  // namespace sg::safeguards
