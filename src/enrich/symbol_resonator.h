// The analyser of the experimental symbol hook: the symbol analysis of the retrieved chunks
// together with its insight sentences. Stateless over a shared SymbolResonance, so any thread
// may use it.
#pragma once
#include "enrich/symbol_resonance.h"
#include "util/json.h"

namespace sg::enrich {

class SymbolResonator {
 public:
  // Uses the process-wide SymbolResonance; throws when that cannot be created.
  SymbolResonator();
  explicit SymbolResonator(const SymbolResonance& analyser) : analyser_(analyser) {}

  // analyze_symbol_patterns of the chunks plus "insights", the list of insight sentences.
  Json analyze_symbols(const Json& chunks) const;

 private:
  const SymbolResonance& analyser_;
};

}  // namespace sg::enrich
