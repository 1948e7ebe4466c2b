// Lucidity: distils a draft into a newcomer's summary (novice), a short reflection in the
// Stillglass voice (sage), one guiding question, and the draft's "sources consulted" list.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/run_ctx.h"
#include "core/settings.h"

namespace sg {

class Lucidity {
 public:
  static constexpr size_t MAX_NOVICE_CHARS = 240;
  static constexpr size_t SAGE_SUMMARY_CHARS = 420;
  static constexpr size_t MAX_GQ_WORDS = 12;

  // Keeps its own copy of the settings record for the owner; reads none of it.
  explicit Lucidity(EnhancedConfig config) : config_(std::move(config)) {}

  // Never throws; an empty or blank draft gives empty texts and no sources.
  LucidityOut distill(std::string_view draft) const;

  const EnhancedConfig& config() const { return config_; }

 private:
  EnhancedConfig config_;
};

namespace lucidity {
// The building blocks, exposed for the stages that reuse them and for tests.
std::string strip_md(std::string_view s);
std::vector<std::string> sentences(std::string_view s);
std::string summarize(std::string_view s, size_t limit);
std::string tidy(std::string_view s);
}  // namespace lucidity

}  // namespace sg
