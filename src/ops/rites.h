// The rites: one quick self-test per pipeline stage (guide, retriever, synthesis, lucidity,
// resonance) on fixed inputs. Every rite builds its component afresh, so a run never touches
// the components that serve asks; the retriever rite reads the scroll index under the index's
// own locking. `run` may be called from any number of threads at once and never throws.
#pragma once
#include <string>
#include <string_view>

#include "core/settings.h"
#include "index/scroll_index.h"
#include "util/json.h"

namespace sg::ops {

class Rites {
 public:
  // The service's rites over the process-wide scroll index.
  explicit Rites(const EnhancedConfig& cfg);
  // Over another index, which must outlive the rites.
  Rites(const EnhancedConfig& cfg, index::ScrollIndex& index);

  // Runs the rites that `module_name` selects ("all", "guide", "retriever", "synthesis",
  // "lucidity", "resonance"; any other name selects none) in their fixed order. The first
  // error ends the run. Keys in this order: pass, notes ("; "-joined), duration (seconds).
  Json run(std::string_view module_name = "all") const;

 private:
  EnhancedConfig cfg_;
  index::ScrollIndex* index_;  // nullptr: the process-wide index, looked up at each run
};

}  // namespace sg::ops
