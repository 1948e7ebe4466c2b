// The two experimental hooks the ask pipeline calls right after retrieval, when retrieval
// returned at least one chunk. Each reads its switches from the environment at every call
// (V4_EXPERIMENTAL for both, SYMBOL_RESONANCE as well for the symbol hook): a value is on when,
// trimmed and lower-cased, it is "1", "true", "yes" or "on"; unset is off. They never throw and
// hold no state; call them from the request loop or any other thread.
#pragma once
#include <optional>

#include "core/run_ctx.h"
#include "util/json.h"

namespace sg::enrich {

constexpr const char* kSymbolResonanceField = "symbol_resonance";
constexpr const char* kYouMayAlsoWantField = "you_may_also_want";

// The hooks' truth words for one environment key.
bool hook_switch(const char* key);

// What the symbol hook stores as `symbol_resonance`: SymbolResonator::analyze_symbols of the
// chunks, or nullopt when a switch is off, `retrieved` is empty or the analysis fails.
std::optional<Json> symbol_resonance_value(const Json& retrieved);

// What the connector hook stores as `you_may_also_want`: ScrollConnector::find_connections of
// the chunks, or nullopt when V4_EXPERIMENTAL is off or `retrieved` is empty.
std::optional<Json> you_may_also_want_value(const Json& retrieved);

// Set the field on the run context when the value above exists; nothing otherwise.
void apply_symbol_resonance(RunCtx& ctx, const Json& retrieved);
void apply_scroll_connector(RunCtx& ctx, const Json& retrieved);

}  // namespace sg::enrich
