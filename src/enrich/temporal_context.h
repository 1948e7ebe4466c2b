// Temporal context: which of the lore's five epochs and four runes a question and its retrieved
// chunks speak of, found by the known names and aliases of each. Detection, extraction and
// re-ranking are pure and may run on any thread at once; the only shared state is the store,
// created empty once. The ask pipeline reaches the process-wide instance through
// get_temporal_context(), behind the temporal circuit breaker.
#pragma once
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace sg::enrich {

struct EpochSpan {
  const char* name;
  const char* start;
  const char* end;
  std::vector<std::string_view> aliases;  // lower-case, in table order
};

struct RuneRelease {
  const char* name;
  std::optional<const char*> release;
  std::vector<std::string_view> aliases;
};

extern const std::array<EpochSpan, 5> EPOCH_TIMELINE;
extern const std::array<RuneRelease, 4> RUNE_TIMELINE;

struct TemporalConfig {
  std::string db_path = "temporal_context.db";
};

// The epochs and runes a text refers to, each in table order and at most once.
struct TemporalReferences {
  std::vector<std::string> epochs;
  std::vector<std::string> runes;
  bool empty() const { return epochs.empty() && runes.empty(); }
  Json to_json() const;  // {"epochs": [...], "runes": [...]}
};

class TemporalContext {
 public:
  // Creates the store (both tables, if absent); an unusable path throws sql::SqliteError.
  explicit TemporalContext(TemporalConfig cfg);
  TemporalContext(const TemporalContext&) = delete;
  TemporalContext& operator=(const TemporalContext&) = delete;

  const TemporalConfig& config() const { return cfg_; }

  // Aliases match as plain substrings of the lower-cased text, without word boundaries, so
  // "rune1" also names E1 and any word holding "e3" names E3.
  static TemporalReferences detect_temporal_references(std::string_view text);

  // {"query_temporal", "content_temporal", "timeline_consistency"}: the question's references
  // and one entry {doc_id, epochs, runes} per chunk with any reference, in chunk order. Items
  // of `retrieved_chunks` that are not maps, and texts that are not strings, count as empty.
  Json extract_temporal_context(std::string_view query, const Json& retrieved_chunks) const;

  // Copies of the chunks with temporal_score (1.3 on a shared epoch or rune, else 1.0),
  // temporal_epochs and temporal_runes, stably sorted by score; the input itself when the
  // question names nothing. REQUIRES: `temporal_context` holds query_temporal with both lists.
  Json enhance_retrieval(const Json& temporal_context, const Json& retrieval_result) const;

 private:
  TemporalConfig cfg_;
  std::mutex lock_;  // held while the store is created
};

// The value the ask pipeline stores when the analysis fails or its breaker is open:
// {"query_temporal": {"epochs": [], "runes": []}, "content_temporal": []}.
Json temporal_fallback();

// The process-wide instance, created on the first call with TEMPORAL_DB_PATH from the settings
// record. A creation failure reaches the caller and leaves nothing stored, so the next call
// tries again. Safe from any thread.
TemporalContext& get_temporal_context();

}  // namespace sg::enrich
