// Synthesis: weaves the best retrieval chunks into a draft of a few cleaned, shortened
// paragraphs with one cadence of quotes, dashes and bullets, and traces what it used.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/run_ctx.h"
#include "core/settings.h"
#include "util/json.h"

namespace sg {

class Synthesis {
 public:
  static constexpr size_t MAX_SNIPPETS = 6;        // chunks looked at, labels listed
  static constexpr size_t SNIPPET_MIN_CHARS = 40;  // shorter cleaned texts are dropped
  static constexpr size_t PARA_MAX_CHARS = 600;    // longest paragraph before shortening

  // Keeps its own copy of the settings record for the owner; reads none of it.
  explicit Synthesis(EnhancedConfig config) : config_(std::move(config)) {}

  // `chunks` is a list of retrieval chunk maps (anything else counts as empty); only `text`,
  // `doc_id` and `epoch` are read. Never throws for strings or nulls in those fields.
  // The trace has every field set: graph_stats {nodes, dropped}, chosen_paths, the used
  // chunks unchanged in input order, "SHORT:<doc_id>" per dropped chunk, and the source labels.
  Draft weave(const Json& chunks) const;
  Draft weave(const std::vector<RetrievalChunk>& chunks) const;

  const EnhancedConfig& config() const { return config_; }

 private:
  EnhancedConfig config_;
};

}  // namespace sg
