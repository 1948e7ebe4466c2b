// Symbol resonance: counts the emoji symbols of the retrieved chunks, keeps the passage around
// each symbol of the meaning table, and ranks the table's symbols by significance. Analyses are
// pure over the meaning table, which is fixed at creation, so one instance serves any number of
// threads at once. The ask pipeline reaches the process-wide instance through
// get_symbol_resonance(), behind the symbol circuit breaker.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/json.h"

namespace sg::enrich {

// Symbol -> meanings, most important first, in table order.
using MeaningTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The fifteen built-in symbols with five meanings each.
const MeaningTable& base_symbol_meanings();

// The table of the map file at `path`: a JSON object of lists of strings. Any other content, a
// missing or unreadable file, or invalid JSON gives the built-in table.
MeaningTable load_meaning_table(const std::string& path);

struct SymbolConfig {
  std::string db_path = "symbol_context.db";
  long long max_symbols = 5;
  std::string map_path = "symbols/meaning_map.json";
};

class SymbolResonance {
 public:
  // Loads the meaning table and creates the store (both tables, if absent); an unusable store
  // path throws sql::SqliteError.
  explicit SymbolResonance(SymbolConfig cfg);
  SymbolResonance(const SymbolResonance&) = delete;
  SymbolResonance& operator=(const SymbolResonance&) = delete;

  const SymbolConfig& config() const { return cfg_; }
  const MeaningTable& meanings() const { return table_; }

  // Every code point in U+1F300..U+1FAFF or U+2600..U+27BF is one occurrence; a map symbol ->
  // count in order of first occurrence. Invalid UTF-8 bytes are skipped.
  static Json detect_symbols(std::string_view text);

  // {"symbol_frequency", "symbol_contexts", "document_symbols", "dominant_symbols"}. Items that
  // are not maps, and texts that are not strings, count as empty; a missing doc_id is "unknown".
  Json analyze_symbol_patterns(const Json& retrieved_chunks) const;

  // Sentences about the first three dominant symbols of an analysis.
  std::vector<std::string> generate_symbol_insights(const Json& symbol_analysis) const;

  // The response with a "**Symbolic Resonance**" section of insights appended, when there are
  // dominant symbols and both texts are short enough; otherwise the response unchanged.
  std::string enhance_response_with_symbols(std::string_view response,
                                            const Json& symbol_analysis) const;

 private:
  // The meanings of a table symbol that is this one code point, if any.
  const std::vector<std::string>* meanings_of(char32_t symbol) const;

  SymbolConfig cfg_;
  MeaningTable table_;
  std::unordered_map<char32_t, size_t> by_cp_;  // one-code-point symbol -> row of table_
  std::mutex lock_;                                // held while the store is created
};

// The value the ask pipeline stores when the analysis fails or its breaker is open:
// {"symbol_frequency": {}, "dominant_symbols": []}.
Json symbol_fallback();

// The process-wide instance, created on the first call from SYMBOL_DB_PATH, SYMBOL_MAX_COUNT and
// SYMBOL_MAP_PATH of the settings record. A creation failure reaches the caller and leaves
// nothing stored, so the next call tries again. Safe from any thread.
SymbolResonance& get_symbol_resonance();

}  // namespace sg::enrich
