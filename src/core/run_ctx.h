// The run context of one ask and the record shapes that travel through the pipeline.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"

namespace sg {

struct Hint {
  std::vector<std::string> keywords;
  std::vector<std::string> prefer_series;
  std::string depth = "normal";
  Json to_json() const;
};

struct GuardResult {
  std::string intent;
  std::string refined_query;
  std::string curiosity_prompt;
  std::vector<std::string> notes;
  Hint hint;
  Json to_json() const;
};

// One retrieval chunk; its map form has exactly these keys in this order.
struct RetrievalChunk {
  std::string doc_id;
  std::pair<long long, long long> span{0, 0};
  double ts = 0.0;
  std::optional<std::string> epoch;
  double score = 0.0;
  std::vector<std::string> symbols;
  std::string text;
  Json to_json() const;
  static RetrievalChunk from_json(const Json& j);  // tolerant: missing keys keep defaults
};

// What a weave used and dropped. The map form has `graph_stats`, `chosen_paths`, `used` and
// `dropped` in that order, then `sources_footnote` when synthesis set it.
struct DraftTrace {
  Json graph_stats = Json::object();
  std::vector<Json> chosen_paths;  // doc_id of each used chunk as given, null when it has none
  std::optional<Json> used;        // list of chunk maps, or null
  std::optional<std::vector<std::string>> dropped;
  std::optional<std::vector<std::string>> sources_footnote;
  Json to_json() const;
};

// A woven draft: what synthesis returns, and the shape of the run context's `draft`.
struct Draft {
  std::string text;
  DraftTrace trace;
  Json to_json() const;
};

struct LucidityOut {
  std::string novice;
  std::string sage;
  std::string guiding_question;
  std::vector<std::string> sources;
  Json to_json() const;
};

struct Metrics {
  Json components = Json::object();
  Json extra = Json::object();
  Json to_json() const;
};

// Declared fields hold JSON values exactly as assigned (a plain map stays a plain map);
// extra fields keep the order in which each was first set.
class RunCtx {
 public:
  // Throws std::invalid_argument unless `user` is a map and `query` a text.
  RunCtx(Json user, Json query);

  Json user;
  std::string query;
  Json intent;          // null until set
  Json refined_query;
  Json retrieval;
  Json draft;
  Json harmony;
  Json final_;          // "final" in the map form
  Json metrics;         // never set by the pipeline

  // Sets (or replaces, keeping its first place) a field by name, declared or extra.
  void set(const std::string& name, Json value);
  // Reads a field by name; null when neither declared nor set.
  Json get(const std::string& name) const;
  bool has_extra(const std::string& name) const { return extras_.contains(name); }

  // The map form: declared fields in order, then extras in first-set order; a fresh copy.
  Json to_dict() const;
  Json dict() const { return to_dict(); }

 private:
  Json extras_ = Json::object();
};

}  // namespace sg
