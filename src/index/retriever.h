// Multi-arc retrieval: one question in, a ranked list of retrieval chunks out. Candidates come
// from the scroll index (full-text search, or word counts in memory mode) plus pinned scrolls;
// the score favours the preferred series of the question's intent and recently changed scrolls.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_ctx.h"
#include "core/settings.h"
#include "index/scroll_index.h"
#include "util/json.h"

namespace sg::index {

// RETRIEVER_TOPK_RAW, RETRIEVER_TOPK_FINAL, RETRIEVER_MIN_SCORE.
struct RetrieverLimits {
  long long TOPK_RAW = 120;
  long long TOPK_FINAL = 48;
  double MIN_SCORE = 0.20;
};

// Reads the three keys from the environment; a value that does not parse throws StartError
// naming the key and the value.
RetrieverLimits read_retriever_limits();
// The process-wide limits, read once on first use (throws like read_retriever_limits).
const RetrieverLimits& retriever_limits();

constexpr const char* kEchoDocId = "SYNTH://echo";

// One candidate as the retriever ranked it: what the keepers' try route shows.
struct RankedCandidate {
  std::string id;  // the document id
  std::string title;
  std::string series;
  std::optional<double> fts_score;  // the full-text score; none outside full-text search
  double score = 0.0;               // the retriever's, rounded as the chunk's
};

class Retriever {
 public:
  using Clock = std::function<double()>;  // seconds since 1970, as a float

  // The service's retriever: the process-wide index and limits, the wall clock.
  explicit Retriever(const Config& cfg);
  Retriever(const Config& cfg, ScrollIndex& index, RetrieverLimits limits, Clock clock = {});

  // `hint` may hold keywords, prefer_series, depth and pins (document ids or scroll names);
  // anything else, or a hint that is not a map, counts as absent. Database errors propagate.
  // `ranking`, when given, receives every chunk's candidate in the same order (the echo chunk
  // has none).
  std::vector<RetrievalChunk> multi_arc(std::string_view query, const Json& hint = Json(),
                                        std::vector<RankedCandidate>* ranking = nullptr) const;
  std::vector<RetrievalChunk> multi_arc(std::string_view query, const Hint& hint,
                                        std::vector<RankedCandidate>* ranking = nullptr) const;

  ScrollIndex& index() const { return index_; }

 private:
  ScrollIndex& index_;
  RetrieverLimits limits_;
  double series_boost_;
  double recency_tau_sec_;
  Clock clock_;
};

// The window of a text: its trimmed form cut to the first 800 characters, with its span.
struct Window {
  std::string text;
  long long end = 0;
};
Window chunk_window(std::string_view body);

}  // namespace sg::index
