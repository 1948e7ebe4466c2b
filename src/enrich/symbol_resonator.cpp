/*
 * Runs the chunk symbol analysis, then adds insight sentences drawn from that result under
 * "insights".
 */
#include "enrich/symbol_resonator.h"

namespace sg::enrich {

SymbolResonator::SymbolResonator() : analyser_(get_symbol_resonance()) {}

Json SymbolResonator::analyze_symbols(const Json& chunks) const {
  Json out = analyser_.analyze_symbol_patterns(chunks);
  out["insights"] = analyser_.generate_symbol_insights(out);
  return out;
}

}  // namespace sg::enrich
