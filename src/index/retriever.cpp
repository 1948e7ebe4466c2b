/*
 * Ranks scrolls for a question. Query tokens and hint keywords form the terms; pinned scrolls
 * (full-text mode) or the in-memory word-count search give whole candidates, and full-text rows
 * are scored inside the `choose` callback that fts_ranked calls before it reads only the winners'
 * documents. Each score is a base (from the full-text score or a term count) times a
 * preferred-series factor and a recency factor. The list is sorted, de-duplicated by id, cut by
 * MIN_SCORE and TOPK_FINAL, turned into windowed chunks and logged as one debug line. When nothing
 * survives and the query is not blank, a single echo chunk of the query is returned.
 */
#include "index/retriever.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "core/event_log.h"
#include "util/text.h"
#include "util/words.h"

namespace sg::index {

namespace {

using TermSet = std::unordered_set<std::string>;

constexpr const char* kDebugEvt = "retriever.debug";
constexpr const char* kEchoEpoch = "E?";
constexpr const char* kEchoSymbol = "🪞";
constexpr double kEchoScore = 0.5;
// Lower bound on the fetch size at normal depth, so a small TOPK_RAW still asks for enough rows.
constexpr long long kMinFetch = 24;
constexpr double kRecencyWeight = 0.15;
constexpr double kCountWeight = 0.1;
constexpr double kSecondsPerDay = 86400.0;
constexpr size_t kQueryPreview = 120;
constexpr size_t kTopPreview = 10;
constexpr size_t kIdPreview = 72;
constexpr size_t kTitlePreview = 60;

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Occurrences in `body` of any of the terms, counted once per token: linear in both.
long long overlap_count(std::string_view body, const TermSet& terms) {
  if (terms.empty()) return 0;
  long long n = 0;
  // The set holds each term once, so a token adds 0 or 1: a body with "gate" three times and the
  // term "gate" gives 3.
  for (const auto& tok : word_tokens(body)) n += terms.count(tok);
  return n;
}

// The string items of hint[key]; a hint that is not a map, a missing key, a non-array value or
// non-string items all give nothing, so a malformed hint reads as absent.
std::vector<std::string> string_list(const Json& hint, const char* key) {
  std::vector<std::string> out;
  if (!hint.is_object() || !hint.contains(key)) return out;
  const Json& v = hint.at(key);
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Query tokens, then the keywords lower-cased as they are; each term once, at its first place.
std::vector<std::string> build_terms(std::string_view query, const std::vector<std::string>& keywords) {
  std::vector<std::string> terms;
  TermSet seen;
  auto add = [&](std::string t) {
    if (seen.insert(t).second) terms.push_back(std::move(t));
  };
  for (auto& t : word_tokens(query)) add(std::move(t));
  for (const auto& k : keywords) add(text::lower(k));
  return terms;
}

// The key's value, or `def` when unset, as a whole number; a value that does not parse stops
// start-up with StartError naming the key and the raw value.
long long parse_int_key(const char* key, const char* def) {
  std::string raw = env_str(key, def);
  auto v = parse_int(raw);
  if (!v) throw StartError("invalid " + std::string(key) + "=" + raw + ": not a whole number");
  return *v;
}

double parse_float_key(const char* key, const char* def) {
  std::string raw = env_str(key, def);
  auto v = parse_float(raw);
  if (!v) throw StartError("invalid " + std::string(key) + "=" + raw + ": not a number");
  return *v;
}

// A candidate being ranked: a whole document (pins, memory mode) or a full-text row whose
// document is read only if it wins.
struct Scored {
  // Points either into a `whole` candidate or into the ranking's DocKey, so both must outlive
  // every Scored built from them.
  const std::string* id;
  const Candidate* c;
  const Ranked* ranked;
  double score;
};

}  // namespace

RetrieverLimits read_retriever_limits() {
  RetrieverLimits l;
  l.TOPK_RAW = parse_int_key("RETRIEVER_TOPK_RAW", "120");
  l.TOPK_FINAL = parse_int_key("RETRIEVER_TOPK_FINAL", "48");
  l.MIN_SCORE = parse_float_key("RETRIEVER_MIN_SCORE", "0.20");
  return l;
}

const RetrieverLimits& retriever_limits() {
  // Initialised once on first use; if read_retriever_limits throws, the static is not set and the
  // next call reads the environment again.
  static const RetrieverLimits limits = read_retriever_limits();
  return limits;
}

Window chunk_window(std::string_view body) {
  std::string_view t = text::trim(body);
  Window w;
  w.text = text::prefix(t, kWindowChars);
  w.end = static_cast<long long>(text::length(w.text));
  return w;
}

Retriever::Retriever(const Config& cfg) : Retriever(cfg, scroll_index(), retriever_limits()) {}

// The half-life setting in days becomes seconds (7 days gives 604800 s); an empty clock falls back
// to the wall clock.
Retriever::Retriever(const Config& cfg, ScrollIndex& index, RetrieverLimits limits, Clock clock)
    : index_(index),
      limits_(limits),
      series_boost_(cfg.RETRIEVER.SERIES_BOOST),
      recency_tau_sec_(cfg.RETRIEVER.RECENCY_HALF_LIFE_DAYS * kSecondsPerDay),
      clock_(clock ? std::move(clock) : Clock(wall_clock)) {}

std::vector<RetrievalChunk> Retriever::multi_arc(std::string_view query, const Hint& hint,
                                                 std::vector<RankedCandidate>* ranking) const {
  return multi_arc(query, hint.to_json(), ranking);
}

std::vector<RetrievalChunk> Retriever::multi_arc(std::string_view query_in, const Json& hint,
                                                 std::vector<RankedCandidate>* ranked_out) const {
  const std::string query(text::trim(query_in));
  const std::vector<std::string> terms = build_terms(query, string_list(hint, "keywords"));
  const TermSet term_set(terms.begin(), terms.end());

  std::string depth = "normal";
  if (hint.is_object() && hint.contains("depth") && hint.at("depth").is_string() &&
      !hint.at("depth").get<std::string>().empty()) {
    depth = hint.at("depth").get<std::string>();
  }
  std::vector<std::string> prefer;
  for (const auto& s : string_list(hint, "prefer_series")) prefer.push_back(text::upper(s));
  const std::vector<std::string> pins = string_list(hint, "pins");
  // The log echoes the hint's pins value exactly as sent, not the filtered string list.
  Json pins_echo = (hint.is_object() && hint.contains("pins") && !hint.at("pins").is_null())
                       ? hint.at("pins")
                       : Json::array();

  const long long raw_k = limits_.TOPK_RAW;
  // With TOPK_RAW 120, "deep" fetches 120 and any other depth floor(60) = 60; with TOPK_RAW 30 the
  // half is 15, raised to 24.
  const long long fetch =
      depth == "deep" ? raw_k : std::max(kMinFetch, static_cast<long long>(std::floor(raw_k / 2.0)));
  // A negative TOPK_RAW ends as a fetch size of 0.
  const size_t k = static_cast<size_t>(std::max(0LL, fetch));

  // Pins and memory-mode rows come whole; full-text rows are ranked without their texts and
  // only the winners' documents are read.
  std::vector<Candidate> whole;
  // Pins are resolved only with full-text search; in memory mode they take no part in ranking.
  if (index_.fts()) {
    for (const auto& pin : pins) {
      if (auto c = index_.resolve_pin(pin)) whole.push_back(std::move(*c));
    }
    // The last pin found comes first, then the search's rows in their order.
    std::reverse(whole.begin(), whole.end());
  } else {
    whole = index_.fallback_search(terms, k);
  }

  const double now = clock_();
  // A scroll in the second preferred series with a boost of 0.3 gets 1 + 0.3/2 = 1.15; a series
  // not in the list, or an empty one, keeps 1.0.
  auto score_of = [&](const std::string& series_raw, double ts, double base) {
    double series_factor = 1.0;
    const std::string series = text::upper(series_raw);
    if (!series.empty()) {
      for (size_t p = 0; p < prefer.size(); ++p) {
        if (prefer[p] == series) {
          series_factor = 1.0 + series_boost_ / static_cast<double>(p + 1);
          break;
        }
      }
    }
    double recency = 1.0;
    // Only past timestamps earn the bonus: an age of 0 gives 1.15, an age equal to the time
    // constant gives 1 + 0.15 * 0.368 ≈ 1.055; ts 0, future times or a zero half-life give 1.
    if (ts > 0.0 && ts < now && recency_tau_sec_ > 0.0) {
      recency = 1.0 + kRecencyWeight * std::exp(-(now - ts) / recency_tau_sec_);
    }
    return base * series_factor * recency;
  };
  std::vector<Scored> whole_scored;
  for (const Candidate& c : whole) {
    double base;
    // A full-text score of 0 or below gives base 1, a score of 1 gives 0.5; candidates without one
    // are scored by their term count.
    if (c.bm25) {
      base = 1.0 / (1.0 + std::max(0.0, *c.bm25));
    } else {
      long long n = overlap_count(c.text, term_set);
      // Three matching tokens give 0.3; ten or more reach the cap of 1.
      base = n > 0 ? std::min(1.0, kCountWeight * static_cast<double>(n)) : 0.0;
    }
    // Zero-base candidates are dropped here; `whole` is not changed after this, so the pointers
    // stay valid.
    if (base > 0.0) whole_scored.push_back({&c.id, &c, nullptr, score_of(c.series, c.ts, base)});
  }

  // Scores, orders, de-duplicates, filters and cuts; the row numbers of the full-text winners.
  ScrollIndex::Ranking ranking;
  size_t raw = 0, deduped = 0, filtered = 0;
  std::vector<Scored> kept;
  // fts_ranked may call this twice (cached, then fresh ranking), so every counter and `kept` is
  // rebuilt from scratch on each call.
  auto choose = [&](const ScrollIndex::Ranking& ranked) {
    // Holding the ranking keeps alive the rows and DocKeys that the Scored pointers below refer
    // to.
    ranking = ranked;
    raw = whole.size() + ranked->size();
    std::vector<Scored> scored = whole_scored;
    scored.reserve(raw);
    for (const Ranked& r : *ranked) {
      scored.push_back(
          {&r.key->id, nullptr, &r, score_of(r.key->series, r.key->ts, 1.0 / (1.0 + std::max(0.0, r.bm25)))});
    }
    // The stable sort keeps equal scores in input order: whole candidates (pins first) ahead of
    // full-text rows.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.score > b.score; });
    std::unordered_set<std::string_view> seen;
    kept.clear();
    deduped = 0;
    for (const auto& s : scored) {
      // The first copy of an id, which has the highest score, wins; empty ids are dropped.
      // `deduped` counts distinct ids before the MIN_SCORE cut.
      if (s.id->empty() || !seen.insert(*s.id).second) continue;
      ++deduped;
      if (s.score >= limits_.MIN_SCORE) kept.push_back(s);
    }
    filtered = kept.size();
    // A negative TOPK_FINAL means no cut.
    if (limits_.TOPK_FINAL >= 0 && kept.size() > static_cast<size_t>(limits_.TOPK_FINAL)) {
      kept.resize(static_cast<size_t>(limits_.TOPK_FINAL));
    }
    // Returned in `kept` order; fts_ranked answers with one document per winner in this same
    // order, which the loop below walks with `next`.
    std::vector<const Ranked*> winners;
    for (const auto& s : kept)
      if (s.ranked) winners.push_back(s.ranked);
    return winners;
  };
  std::vector<std::shared_ptr<const Candidate>> read;
  if (index_.fts()) {
    read = index_.fts_ranked(terms, k, choose);
  } else {
    choose(std::make_shared<const std::vector<Ranked>>());
  }
  {
    // A winner whose document could not be read is left out.
    size_t next = 0;
    std::vector<Scored> found;
    found.reserve(kept.size());
    for (auto& s : kept) {
      if (s.ranked) {
        // Each full-text winner consumes the next entry of `read`, whether or not its document was
        // found.
        const Candidate* doc = read[next++].get();
        if (!doc) continue;
        s.c = doc;
      }
      found.push_back(s);
    }
    kept = std::move(found);
  }

  std::vector<RetrievalChunk> chunks;
  chunks.reserve(kept.size());
  for (const auto& s : kept) {
    Window w = chunk_window(s.c->text);
    RetrievalChunk ch;
    ch.doc_id = s.c->id;
    ch.span = {0, w.end};
    ch.ts = s.c->ts;
    ch.epoch = s.c->epoch;
    ch.score = round_to(s.score, 3);
    ch.symbols = s.c->symbols;
    ch.text = std::move(w.text);
    chunks.push_back(std::move(ch));
  }
  if (ranked_out) {
    ranked_out->clear();
    ranked_out->reserve(kept.size());
    for (const auto& s : kept) {
      // The full-text score comes from the ranked row, or from the candidate itself for pins and
      // memory rows.
      std::optional<double> fts = s.ranked ? std::optional<double>(s.ranked->bm25) : s.c->bm25;
      ranked_out->push_back({s.c->id, s.c->title, s.c->series, fts, round_to(s.score, 3)});
    }
  }

  // Any failure while building or printing the debug line is swallowed so it never fails a
  // retrieval.
  try {
    Json preview = Json::array();
    for (size_t i = 0; i < kept.size() && i < kTopPreview; ++i) {
      Json p = Json::object();
      p["id"] = text::prefix(kept[i].c->id, kIdPreview);
      p["title"] = text::prefix(kept[i].c->title, kTitlePreview);
      p["score"] = round_to(kept[i].score, 3);
      preview.push_back(std::move(p));
    }
    Json line = Json::object();
    line["evt"] = kDebugEvt;
    line["q"] = text::prefix(query, kQueryPreview);
    line["pins"] = pins_echo;
    // raw counts candidates before de-duplication, deduped the distinct ids, filtered those
    // passing MIN_SCORE; final is the chunk count before any echo.
    line["raw"] = raw;
    line["deduped"] = deduped;
    line["filtered"] = filtered;
    line["final"] = chunks.size();
    line["top_preview"] = std::move(preview);
    print_line(json::dump(line));
  } catch (...) {
  }

  // The echo chunk is added only after the log line and never appears in `ranked_out`; a blank
  // query gets an empty list.
  if (chunks.empty() && !query.empty()) {
    Window w = chunk_window(query);
    RetrievalChunk echo;
    echo.doc_id = kEchoDocId;
    echo.span = {0, w.end};
    echo.ts = 0.0;
    echo.epoch = kEchoEpoch;
    echo.score = kEchoScore;
    echo.symbols = {kEchoSymbol};
    echo.text = std::move(w.text);
    chunks.push_back(std::move(echo));
  }
  return chunks;
}

}  // namespace sg::index
