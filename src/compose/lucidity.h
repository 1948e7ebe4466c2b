// Lucidity: distils a draft into a newcomer's summary (novice), a short reflection in the
// Stillglass voice (sage), one guiding question, and the draft's "sources consulted" list.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_ctx.h"
#include "core/settings.h"

namespace sg {

class Lucidity {
 public:
  static constexpr size_t MAX_NOVICE_CHARS = 240;
  static constexpr size_t SAGE_SUMMARY_CHARS = 420;
  static constexpr size_t MAX_GQ_WORDS = 12;

  // The settings record is kept but not read; it must outlive the instance.
  explicit Lucidity(const EnhancedConfig& config) : config_(&config) {}

  // Never throws; an empty or blank draft gives empty texts and no sources.
  LucidityOut distill(std::string_view draft) const;

 private:
  const EnhancedConfig* config_;
};

namespace lucidity {
// The building blocks, exposed for the stages that reuse them and for tests.
std::string strip_md(std::string_view s);
std::vector<std::string> sentences(std::string_view s);
std::string summarize(std::string_view s, size_t limit);
std::string tidy(std::string_view s);
}  // namespace lucidity

}  // namespace sg
