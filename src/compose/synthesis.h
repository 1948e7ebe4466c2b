// Synthesis: weaves the best retrieval chunks into a draft of a few cleaned, shortened
// paragraphs with one cadence of quotes, dashes and bullets, and traces what it used.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "core/run_ctx.h"
#include "core/settings.h"
#include "util/json.h"

namespace sg {

// A woven draft and its trace. The trace is a map with exactly these keys, in order:
// `graph_stats` ({nodes, dropped}), `chosen_paths` (doc_id of each used chunk, null when it has
// none), `used` (the used chunks, unchanged, in input order), `dropped` ("SHORT:<doc_id>" per
// dropped chunk) and `sources_footnote` (the source labels).
struct Weave {
  std::string text;
  Json trace;
  const Json& used() const { return trace.at("used"); }
};

class Synthesis {
 public:
  static constexpr size_t MAX_SNIPPETS = 6;        // chunks looked at, labels listed
  static constexpr size_t SNIPPET_MIN_CHARS = 40;  // shorter cleaned texts are dropped
  static constexpr size_t PARA_MAX_CHARS = 600;    // longest paragraph before shortening

  // The settings record is kept but not read; it must outlive the instance.
  explicit Synthesis(const EnhancedConfig& config) : config_(&config) {}

  // `chunks` is a list of retrieval chunk maps (anything else counts as empty); only `text`,
  // `doc_id` and `epoch` are read. Never throws for strings or nulls in those fields.
  Weave weave(const Json& chunks) const;
  Weave weave(const std::vector<RetrievalChunk>& chunks) const;

 private:
  const EnhancedConfig* config_;
};

}  // namespace sg
