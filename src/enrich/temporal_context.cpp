/*
 * Finds the epochs and runes a text names with one shared alias matcher, built on first use, which
 * scans each text once and returns one bit per target: epochs first, then runes, in table order.
 * Helpers turn those bits back into name lists in table order. extract_temporal_context scans
 * every chunk and then the question. enhance_retrieval detects again for each chunk and stably
 * moves chunks that agree with the question to the front. The constructor only gives the store its
 * schema; nothing else here touches it.
 */
#include "enrich/temporal_context.h"

#include <algorithm>
#include <cstdint>

#include "core/settings.h"
#include "enrich/chunk_fields.h"
#include "enrich/lazy_instance.h"
#include "util/sqlite.h"

namespace sg::enrich {

// Aliases must be lower case and at least two bytes long, because the matcher folds only the text
// and buckets each alias by its first two bytes.
const std::array<EpochSpan, 5> EPOCH_TIMELINE = {{
    {"E1", "2024-04-20", "2024-08-19", {"epoch1", "e1"}},
    {"E2", "2024-08-20", "2024-12-19", {"epoch2", "e2"}},
    {"E3", "2024-12-20", "2025-04-20", {"epoch3", "e3", "mossel"}},
    {"E4", "2025-04-21", "2025-08-20", {"epoch4", "e4", "ceremony"}},
    {"E5", "2025-08-21", "2025-12-20", {"epoch5", "e5"}},
}};

// Within a target, an alias that holds another alias is dropped: "$patience" holds "patience" and
// "lirren1" holds "lirren", so neither is searched. Rune4 has no release date.
const std::array<RuneRelease, 4> RUNE_TIMELINE = {{
    {"Rune1", "2024-03-17", {"rune1", "rune 1", "rivo inception"}},
    {"Rune2", "2024-11-08", {"rune2", "rune 2", "lirren", "lirren1"}},
    {"Rune3", "2025-07-17", {"rune3", "rune 3", "patience", "$patience"}},
    {"Rune4", std::nullopt, {"rune4", "rune 4"}},
}};

namespace {

constexpr double kTimelineConsistency = 1.0;
constexpr double kAgreeScore = 1.3;
constexpr double kPlainScore = 1.0;

// Run once per instance. IF NOT EXISTS leaves an existing store as it is, and the UNIQUE pairs
// allow one row per document and epoch or rune.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS epoch_references ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  doc_id TEXT NOT NULL,"
    "  epoch TEXT NOT NULL,"
    "  confidence REAL DEFAULT 1.0,"
    "  context TEXT,"
    "  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    "  UNIQUE(doc_id, epoch));"
    "CREATE TABLE IF NOT EXISTS rune_references ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  doc_id TEXT NOT NULL,"
    "  rune TEXT NOT NULL,"
    "  context TEXT,"
    "  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    "  UNIQUE(doc_id, rune));";

constexpr size_t kTargets = EPOCH_TIMELINE.size() + RUNE_TIMELINE.size();

// Lower-cases A to Z and leaves every other byte as it is, including the bytes of multi-byte UTF-8
// characters.
constexpr std::array<unsigned char, 256> kFold = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}();

// The unsigned cast keeps bytes above 127 from indexing with a negative value.
unsigned char fold(char c) { return kFold[static_cast<unsigned char>(c)]; }

// Bit t set: the text names target t (epochs first, then runes, in table order).
using TargetSet = uint32_t;
static_assert(kTargets <= 32);

// All aliases, bucketed by their first two bytes, so one pass over the text finds every
// target and most positions are passed over after one look at a table. An alias that
// contains another alias of its own target can never add a match and is left out.
class AliasMatcher {
 public:
  // Collects each target's aliases in bit order, skips implied ones and files the rest under their
  // first two bytes; "rune1" and "rune 1" share the bucket for "ru".
  AliasMatcher() {
    std::vector<std::string_view> all[kTargets];
    for (size_t t = 0; t < EPOCH_TIMELINE.size(); ++t) all[t] = EPOCH_TIMELINE[t].aliases;
    for (size_t r = 0; r < RUNE_TIMELINE.size(); ++r)
      all[EPOCH_TIMELINE.size() + r] = RUNE_TIMELINE[r].aliases;
    for (size_t t = 0; t < kTargets; ++t) {
      for (auto alias : all[t]) {
        bool implied = std::any_of(all[t].begin(), all[t].end(), [&](std::string_view other) {
          return other != alias && alias.find(other) != std::string_view::npos;
        });
        if (implied) continue;
        // Every alias has two bytes or more; a one-byte alias would need a bucket of its own.
        const size_t pair = pair_of(alias[0], alias[1]);
        // Zero marks a pair with no bucket yet; the first alias with that pair creates one.
        if (!bucket_of_[pair]) {
          buckets_.emplace_back();
          // Every spelling of the two bytes leads to the bucket, so the scan needs no folding
          // to look it up.
          for (char a : cased(alias[0]))
            for (char b : cased(alias[1]))
              bucket_of_[pair_of(a, b)] = static_cast<uint8_t>(buckets_.size());
        }
        // The table stores index + 1, so one is subtracted; several targets may share a bucket.
        buckets_[bucket_of_[pair] - 1].push_back({alias, t});
      }
    }
  }

  // The targets with an alias in `text` (ASCII case folded). Folding ASCII only is enough: no
  // other character lower-cases into an alias.
  TargetSet scan(std::string_view text) const {
    // With nine targets this is 0x1FF; once every bit is set, the scan stops early.
    constexpr TargetSet kAll = (TargetSet{1} << kTargets) - 1;
    TargetSet found = 0;
    const size_t n = text.size();
    const char* p = text.data();
    // Each position needs two bytes for the lookup, so a text shorter than two bytes gives the
    // empty set.
    for (size_t i = 0; i + 1 < n; ++i) {
      // Raw bytes index the table directly, because every case spelling of an alias's first two
      // letters was registered.
      const uint8_t bucket = bucket_of_[pair_of(p[i], p[i + 1])];
      if (!bucket) continue;
      for (const Needle& nd : buckets_[bucket - 1]) {
        const TargetSet bit = TargetSet{1} << nd.target;
        // A target already found is not tested again, and an alias longer than the rest of the
        // text cannot match.
        if ((found & bit) || nd.text.size() > n - i) continue;
        // The bucket lookup already matched the first two bytes, so comparison resumes at the
        // third. For example, in "The E3 ceremony", "E3" sets E3 and "ceremony" sets E4.
        size_t k = 2;
        while (k < nd.text.size() && fold(p[i + k]) == static_cast<unsigned char>(nd.text[k])) ++k;
        if (k == nd.text.size()) {
          found |= bit;
          if (found == kAll) return found;
        }
      }
    }
    return found;
  }

 private:
  struct Needle {
    std::string_view text;
    size_t target;
  };
  static size_t pair_of(char a, char b) {
    return size_t{static_cast<unsigned char>(a)} << 8 | static_cast<unsigned char>(b);
  }
  // The byte and, for a lower-case letter, its capital.
  static std::vector<char> cased(char c) {
    if (c >= 'a' && c <= 'z') return {c, static_cast<char>(c - 32)};
    return {c};
  }

  std::array<uint8_t, 65536> bucket_of_{};  // by the raw first two bytes: 0 none, else index + 1
  std::vector<std::vector<Needle>> buckets_;
};

// Built once on first use; a function-local static is initialized thread-safely, and every later
// call shares it read-only.
const AliasMatcher& matcher() {
  static const AliasMatcher m;
  return m;
}

Json epoch_names(TargetSet found) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(EPOCH_TIMELINE.size());
  for (size_t t = 0; t < EPOCH_TIMELINE.size(); ++t)
    if (found & (TargetSet{1} << t)) out.push_back(EPOCH_TIMELINE[t].name);
  return out;
}

Json rune_names(TargetSet found) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(RUNE_TIMELINE.size());
  for (size_t r = 0; r < RUNE_TIMELINE.size(); ++r)
    if (found & (TargetSet{1} << (EPOCH_TIMELINE.size() + r))) out.push_back(RUNE_TIMELINE[r].name);
  return out;
}

Json names(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// True when any string of a also appears in b; false when either is empty.
bool shares_any(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a)
    if (std::find(b.begin(), b.end(), x) != b.end()) return true;
  return false;
}

std::vector<std::string> string_list(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& x : v)
    if (x.is_string()) out.push_back(x.get<std::string>());
  return out;
}

}  // namespace

Json TemporalReferences::to_json() const {
  return Json{{"epochs", names(epochs)}, {"runes", names(runes)}};
}

// Opens the store only long enough to run the schema. A failure throws out of the constructor, so
// no instance exists.
TemporalContext::TemporalContext(TemporalConfig cfg) : cfg_(std::move(cfg)) {
  std::lock_guard<std::mutex> g(lock_);
  sql::Db db(cfg_.db_path);
  db.exec(kSchema);
}

TemporalReferences TemporalContext::detect_temporal_references(std::string_view text) {
  const TargetSet found = matcher().scan(text);
  TemporalReferences refs;
  for (size_t t = 0; t < EPOCH_TIMELINE.size(); ++t)
    if (found & (TargetSet{1} << t)) refs.epochs.emplace_back(EPOCH_TIMELINE[t].name);
  for (size_t r = 0; r < RUNE_TIMELINE.size(); ++r)
    if (found & (TargetSet{1} << (EPOCH_TIMELINE.size() + r)))
      refs.runes.emplace_back(RUNE_TIMELINE[r].name);
  return refs;
}

Json TemporalContext::extract_temporal_context(std::string_view query,
                                               const Json& retrieved_chunks) const {
  Json content = Json::array();
  if (retrieved_chunks.is_array()) {
    content.get_ref<Json::array_t&>().reserve(retrieved_chunks.size());
    for (const auto& chunk : retrieved_chunks) {
      const TargetSet found = matcher().scan(chunk_text(chunk));
      // Chunks with no reference get no entry, so content entries need not line up with chunk
      // positions.
      if (!found) continue;
      Json entry = Json::object();
      entry.get_ref<Json::object_t&>().reserve(3);
      entry["doc_id"] = chunk_doc_id(chunk, nullptr);
      entry["epochs"] = epoch_names(found);
      entry["runes"] = rune_names(found);
      content.push_back(std::move(entry));
    }
  }
  Json out = Json::object();
  out["query_temporal"] = detect_temporal_references(query).to_json();
  out["content_temporal"] = std::move(content);
  out["timeline_consistency"] = kTimelineConsistency;
  return out;
}

Json TemporalContext::enhance_retrieval(const Json& temporal_context,
                                        const Json& retrieval_result) const {
  const Json& q = temporal_context.at("query_temporal");
  const std::vector<std::string> q_epochs = string_list(q.at("epochs"));
  const std::vector<std::string> q_runes = string_list(q.at("runes"));
  // When the question names nothing, or the result is not an array, the result comes back as
  // given: unscored and in its original order.
  if ((q_epochs.empty() && q_runes.empty()) || !retrieval_result.is_array())
    return retrieval_result;

  std::vector<std::pair<double, Json>> scored;
  for (const auto& chunk : retrieval_result) {
    // Detects afresh from each chunk's text rather than reading content_temporal, so only
    // query_temporal has to be present.
    TemporalReferences refs = detect_temporal_references(chunk_text(chunk));
    // For example, a question naming E3 and a chunk saying "mossel" share E3, so the chunk scores
    // 1.3; a chunk naming only Rune2 gets 1.0.
    double score = shares_any(q_epochs, refs.epochs) || shares_any(q_runes, refs.runes)
                       ? kAgreeScore
                       : kPlainScore;
    // A chunk that is not an object is replaced by an object holding only the three temporal
    // fields.
    Json copy = chunk.is_object() ? chunk : Json::object();
    copy["temporal_score"] = score;
    copy["temporal_epochs"] = names(refs.epochs);
    copy["temporal_runes"] = names(refs.runes);
    scored.emplace_back(score, std::move(copy));
  }
  // Stable and descending: scores 1.0, 1.3, 1.0, 1.3 come out as the second, fourth, first and
  // third chunk.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  Json out = Json::array();
  for (auto& s : scored) out.push_back(std::move(s.second));
  return out;
}

// Unlike a real extraction, this holds no timeline_consistency key.
Json temporal_fallback() {
  Json out = Json::object();
  out["query_temporal"] = TemporalReferences{}.to_json();
  out["content_temporal"] = Json::array();
  return out;
}

// Only the factory reads the settings, so a later change to TEMPORAL_DB_PATH does not reach an
// instance that already exists.
TemporalContext& get_temporal_context() {
  static LazyInstance<TemporalContext> holder;
  return holder.get([] {
    return std::make_unique<TemporalContext>(TemporalConfig{config().TEMPORAL_DB_PATH});
  });
}

}  // namespace sg::enrich
