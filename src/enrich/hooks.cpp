/*
 * Computes the two optional enrichment fields from retrieved chunks and stores them on the run
 * context. Each value function checks its environment switches and that the chunks form a
 * non-empty array, then runs its analyzer and turns any exception into nullopt, which the apply
 * functions treat as nothing to set.
 */
#include "enrich/hooks.h"

#include "core/settings.h"
#include "enrich/scroll_connector.h"
#include "enrich/symbol_resonator.h"
#include "util/text.h"

namespace sg::enrich {

namespace {

constexpr const char* kExperimental = "V4_EXPERIMENTAL";
constexpr const char* kSymbolSwitch = "SYMBOL_RESONANCE";

// A non-empty object is not treated as chunks; only a non-empty array is.
bool has_chunks(const Json& retrieved) { return retrieved.is_array() && !retrieved.empty(); }

}  // namespace

bool hook_switch(const char* key) {
  std::optional<std::string> v = env_get(key);
  if (!v) return false;
  // Trimming and lower-casing first means " On " is on, while "2" or "enabled" are off.
  const std::string word = text::lower(text::trim(*v));
  return word == "1" || word == "true" || word == "yes" || word == "on";
}

std::optional<Json> symbol_resonance_value(const Json& retrieved) {
  if (!hook_switch(kExperimental) || !hook_switch(kSymbolSwitch) || !has_chunks(retrieved))
    return std::nullopt;
  // A store that cannot be created or a failed analysis leaves the field unset, silently.
  try {
    return SymbolResonator().analyze_symbols(retrieved);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Json> you_may_also_want_value(const Json& retrieved) {
  if (!hook_switch(kExperimental) || !has_chunks(retrieved)) return std::nullopt;
  try {
    // find_connections is noexcept and returns an empty array on index errors, so an empty array,
    // not nullopt, can reach the field.
    return ScrollConnector().find_connections(retrieved);
  } catch (...) {
    return std::nullopt;  // only the first use of the process-wide index can throw here
  }
}

void apply_symbol_resonance(RunCtx& ctx, const Json& retrieved) {
  if (auto v = symbol_resonance_value(retrieved)) ctx.set(kSymbolResonanceField, std::move(*v));
}

void apply_scroll_connector(RunCtx& ctx, const Json& retrieved) {
  if (auto v = you_may_also_want_value(retrieved)) ctx.set(kYouMayAlsoWantField, std::move(*v));
}

}  // namespace sg::enrich
