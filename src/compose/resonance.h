// Resonance: the harmony score of a draft, a weighted sum of five components (keyword
// coverage, cadence, source diversity, consistency, length fitness) between 0 and 1.
#pragma once
#include <string_view>
#include <utility>

#include "core/run_ctx.h"
#include "core/settings.h"
#include "util/json.h"

namespace sg {

class Resonance {
 public:
  static constexpr double W_COVERAGE = 0.28;
  static constexpr double W_CADENCE = 0.26;
  static constexpr double W_DIVERSITY = 0.18;
  static constexpr double W_CONSISTENCY = 0.14;
  static constexpr double W_LENGTH_FITNESS = 0.14;

  // Keeps its own copy of the settings record for the owner; reads none of it.
  explicit Resonance(EnhancedConfig config) : config_(std::move(config)) {}

  // `sources` is a list of retrieval chunk maps (only `doc_id` is read); `hint` is the guide's
  // hint map or null (only `keywords` is read); `mode` is "reflection" or "story". Returns the
  // harmony in [0, 1], rounded to 3 decimals. Never throws.
  double score(std::string_view draft, const Json& sources, const Json& hint = Json(),
               std::string_view mode = "reflection") const;
  double score(std::string_view draft, const Json& sources, const Hint& hint,
               std::string_view mode = "reflection") const;

  // The five unrounded components, keyed coverage, cadence, diversity, consistency,
  // length_fitness, computed exactly as for score.
  Json explain(std::string_view draft, const Json& sources, const Json& hint = Json(),
               std::string_view mode = "reflection") const;
  Json explain(std::string_view draft, const Json& sources, const Hint& hint,
               std::string_view mode = "reflection") const;

  const EnhancedConfig& config() const { return config_; }

 private:
  EnhancedConfig config_;
};

}  // namespace sg
