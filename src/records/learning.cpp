/*
 * Turns a finished run's context into a learning row and summarizes the newest rows into a
 * snapshot. A row holds the user id, intent, harmony, answer length, retrieval count, tags, and a
 * memo of query tokens and sources. Learning picks its store once at construction: PostgreSQL when
 * DATABASE_URL is set, otherwise SQLite at the path, and memory if SQLite cannot be opened. The
 * SQLite store runs its statements under one mutex and builds the snapshot with learning_snapshot
 * after releasing it. The memory store keeps raw values and computes only the averages, with empty
 * tags and no note.
 */
#include "records/learning.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "records/backends.h"
#include "records/values.h"
#include "util/regex.h"
#include "util/sqlite.h"
#include "util/text.h"
#include "util/words.h"

namespace sg {

using records::answer_of;
using records::count_of;
using records::final_of;
using records::member;
using records::text_or_empty;

namespace {

// Cuts applied by text::prefix to the stored user id and intent.
constexpr size_t kUserIdMax = 200;
constexpr size_t kIntentMax = 100;
// kQueryTokensMax caps the memo's query tokens; kTopTagsMax caps the snapshot's tag list.
constexpr size_t kQueryTokensMax = 12;
constexpr size_t kTopTagsMax = 8;
// Strict thresholds for run_tags: harmony exactly 0.6 gets no low_harmony tag, and an answer of
// exactly 160 gets no short_answer tag.
constexpr double kLowHarmony = 0.6;
constexpr size_t kShortAnswer = 160;
constexpr const char* kNote = "Use tags to inform retrieval depth/series or synthesis cadence.";

// Tags and memo are stored as JSON text. The ts DESC index serves self_refine's newest-first
// LIMIT.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS learnings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts REAL NOT NULL,
  run_id INTEGER,
  user_id TEXT,
  intent TEXT,
  harmony REAL,
  answer_len INTEGER,
  retrieval_count INTEGER,
  tags_json TEXT,
  memo_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_learnings_ts ON learnings(ts DESC);
CREATE INDEX IF NOT EXISTS idx_learnings_user ON learnings(user_id);
)sql";

// The context's user map; absent or empty counts as an empty map, any other kind is an error.
const Json& user_map(const Json& ctx) {
  // Static, so the returned reference stays valid after the call.
  static const Json kEmpty = Json::object();
  const Json& user = member(ctx, "user");
  if (records::is_falsy(user)) return kEmpty;
  if (!user.is_object()) throw std::invalid_argument("run context user is not a map");
  return user;
}


// Mean rounded to 3 places, or 0.0 with no values. For example, 0.5, 0.7 and 0.8 give 2.0 / 3 =
// 0.6667, returned as 0.667.
double rounded_mean(const std::vector<double>& xs) {
  if (xs.empty()) return 0.0;
  double sum = 0.0;
  for (double x : xs) sum += x;
  return round_to(sum / static_cast<double>(xs.size()), 3);
}

// The sum is taken in double and the mean truncated toward zero. For example, 100 and 101 give
// 100.5, returned as 100; no values give 0.
int64_t truncated_mean(const std::vector<int64_t>& xs) {
  if (xs.empty()) return 0;
  double sum = 0.0;
  for (int64_t x : xs) sum += static_cast<double>(x);
  return static_cast<int64_t>(std::trunc(sum / static_cast<double>(xs.size())));
}

// Which of the most recent records a limit selects, as SQLite's LIMIT reads it.
size_t records_for_limit(size_t available, int64_t limit) {
  // A negative limit selects everything, as LIMIT -1 does in SQLite.
  if (limit < 0) return available;
  return std::min(available, static_cast<size_t>(limit));
}

}  // namespace

std::vector<std::string> journal_tokens(std::string_view text) {
  // A token starts with a letter or digit and may continue with letters, digits, hyphens and
  // apostrophes. It is lower-cased before the stop-word test, so stop words are dropped in any
  // case; "X-Ray" yields "x-ray".
  static const Regex kToken("[a-z0-9][a-z0-9\\-']*", Regex::I);
  std::vector<std::string> out;
  for (const auto& m : kToken.find_all(text)) {
    std::string tok = text::lower(m.group());
    if (!is_stop_word(tok)) out.push_back(std::move(tok));
  }
  return out;
}

std::vector<std::string> run_tags(double harmony, size_t answer_len, size_t retrieval_count,
                                  std::string_view refined_query, std::string_view intent) {
  std::vector<std::string> tags;
  // Tags come out in this fixed order, and several can apply to one run.
  if (harmony < kLowHarmony) tags.emplace_back("low_harmony");
  if (answer_len < kShortAnswer) tags.emplace_back("short_answer");
  if (retrieval_count == 0) tags.emplace_back("no_retrieval");
  const std::string q = text::lower(refined_query);
  // " vs " needs a space on both sides, so "vs" at the very start or end of the query does not
  // count. "compare" matches anywhere, so "compared" counts too.
  if (text::contains(q, "compare") || text::contains(q, " vs ")) tags.emplace_back("compare");
  // Intent is compared exactly as given, case included.
  if (intent == "guide") tags.emplace_back("guide");
  if (intent == "troubleshoot") tags.emplace_back("troubleshoot");
  return tags;
}

namespace {

// Stored tags: absent or empty is no tags; text that does not decode to a list is skipped.
std::optional<Json> decode_tags(const std::optional<std::string>& stored) {
  // Returning nullopt rather than an empty list lets learning_snapshot skip just that row's tags.
  // Its harmony and length still count.
  if (!stored || stored->empty()) return Json::array();
  auto parsed = json::parse(*stored);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return parsed;
}

std::optional<double> as_double(const Json& v) {
  // Null counts as 0 and so lowers the mean. Kinds other than null, number or string are left out.
  if (v.is_null()) return 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<int64_t> as_int(const Json& v) {
  if (v.is_null()) return 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  // Floats are truncated toward zero; NaN or infinity is left out rather than converted.
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    if (auto n = parse_int(v.get_ref<const std::string&>())) return static_cast<int64_t>(*n);
  }
  return std::nullopt;
}

}  // namespace

records::LearningRow records::learning_row(const Json& ctx, std::optional<int64_t> run_id) {
  LearningRow row;
  row.ts = records::now_seconds();
  row.run_id = run_id;
  // The user id comes from ctx.user.id. A user value that is not a map makes user_map throw, which
  // aborts the commit.
  row.user_id = text::prefix(records::value_text(member(user_map(ctx), "id")), kUserIdMax);
  const std::string intent_full = text_or_empty(member(ctx, "intent"));
  // Only the stored intent is cut; run_tags receives the full intent.
  row.intent = text::prefix(intent_full, kIntentMax);
  row.harmony = records::score_value(member(ctx, "harmony"));
  const Json final_map = final_of(ctx);
  const size_t answer_len = text::length(answer_of(final_map));
  const size_t retrieval_count = count_of(member(ctx, "retrieval"));
  const std::string refined = text_or_empty(member(ctx, "refined_query"));

  // Only the first 12 tokens left after stop words reach the memo, but tags test the whole refined
  // query.
  std::vector<std::string> tokens = journal_tokens(refined);
  if (tokens.size() > kQueryTokensMax) tokens.resize(kQueryTokensMax);
  const auto tags = run_tags(row.harmony, answer_len, retrieval_count, refined, intent_full);

  Json memo = Json::object();
  memo["q_tokens"] = tokens;
  memo["guiding_question"] = text_or_empty(member(final_map, "guiding_question"));
  const Json& sources = member(final_map, "sources");
  // Falsy sources are stored as an empty list, so the memo always holds a list there.
  memo["sources"] = records::is_falsy(sources) ? Json::array() : sources;
  row.answer_len = static_cast<int64_t>(answer_len);
  row.retrieval_count = static_cast<int64_t>(retrieval_count);
  row.tags_json = json::dump(Json(tags));
  row.memo_json = json::dump(memo);
  return row;
}

Json records::learning_snapshot(const std::vector<StoredLearning>& rows) {
  // Tag counts in first-met order; the stable sort below keeps that order among equals.
  std::vector<std::pair<std::string, int64_t>> counts;
  std::vector<double> harmonies;
  std::vector<int64_t> lengths;
  for (const StoredLearning& r : rows) {
    if (auto tags = decode_tags(r.tags)) {
      for (const auto& t : *tags) {
        if (!t.is_string()) continue;
        const auto& name = t.get_ref<const std::string&>();
        // A linear search keeps first-met order for the stable sort.
        auto it = std::find_if(counts.begin(), counts.end(),
                               [&](const auto& c) { return c.first == name; });
        if (it == counts.end()) counts.emplace_back(name, 1);
        else ++it->second;
      }
    }
    if (auto h = as_double(r.harmony)) harmonies.push_back(*h);
    if (auto n = as_int(r.answer_len)) lengths.push_back(*n);
  }
  // Sorting is by count, descending, and ties keep first-met order. For example, a:2, b:3, c:2
  // becomes b:3, a:2, c:2; then only the first 8 are kept.
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (counts.size() > kTopTagsMax) counts.resize(kTopTagsMax);

  Json top = Json::array();
  // Each entry is a two-element list of tag name and count.
  for (const auto& [name, n] : counts) top.push_back(Json::array({name, n}));
  Json out = Json::object();
  // "recent" counts every row passed in, including rows whose harmony or length was left out of
  // the means.
  out["recent"] = static_cast<int64_t>(rows.size());
  out["avg_harmony"] = rounded_mean(harmonies);
  out["avg_answer_len"] = truncated_mean(lengths);
  out["top_tags"] = std::move(top);
  out["note"] = kNote;
  return out;
}

namespace {

class SqliteLearning final : public LearningStore {
 public:
  explicit SqliteLearning(const std::string& path) : db_(path) { records::open_store(db_, kSchema); }

  int64_t commit(const Json& ctx, std::optional<int64_t> run_id) override {
    // The row is built before locking, so context parsing and its exceptions happen without
    // holding the mutex.
    const records::LearningRow r = records::learning_row(ctx, run_id);

    std::lock_guard lock(mu_);
    auto st = db_.cached(
        "INSERT INTO learnings (ts, run_id, user_id, intent, harmony, answer_len, "
        "retrieval_count, tags_json, memo_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    st->bind(1, r.ts).bind(2, r.run_id).bind(3, r.user_id).bind(4, r.intent).bind(5, r.harmony);
    st->bind(6, r.answer_len).bind(7, r.retrieval_count);
    st->bind(8, r.tags_json).bind(9, r.memo_json);
    st->run();
    // Read under the same lock as the insert, so it is this insert's id and not a concurrent
    // one's.
    return db_.last_insert_rowid();
  }

  Json self_refine(int64_t limit) override {
    std::vector<records::StoredLearning> rows;
    {
      std::lock_guard lock(mu_);
      auto st = db_.prepare(
          "SELECT tags_json, harmony, answer_len FROM learnings ORDER BY ts DESC LIMIT ?");
      st.bind(1, limit);
      while (st.step()) {
        // Harmony and length are read as Json, so as_double and as_int handle whatever type the
        // column holds.
        rows.push_back({st.opt_text(0), records::column_json(st, 1), records::column_json(st, 2)});
      }
    }
    return records::learning_snapshot(rows);
  }

 private:
  std::mutex mu_;
  sql::Db db_;
};

class MemoryLearning final : public LearningStore {
 public:
  // Only the fields the averages need are kept; no tags or memo are built here.
  int64_t commit(const Json& ctx, std::optional<int64_t> run_id) override {
    Record r;
    r.ts = records::now_seconds();
    r.run_id = run_id;
    r.user_id = member(user_map(ctx), "id");
    r.intent = member(ctx, "intent");
    r.harmony = member(ctx, "harmony");
    r.answer_len = text::length(answer_of(final_of(ctx)));
    r.retrieval_count = count_of(member(ctx, "retrieval"));
    std::lock_guard lock(mu_);
    // Ids start at 1 and are assigned under the lock, so they follow push order.
    r.id = ++last_id_;
    records_.push_back(std::move(r));
    return last_id_;
  }

  Json self_refine(int64_t limit) override {
    std::lock_guard lock(mu_);
    const size_t n = records_for_limit(records_.size(), limit);
    std::vector<double> harmonies;
    std::vector<int64_t> lengths;
    for (size_t i = 0; i < n; ++i) {
      // Walks from the newest record backwards, matching the SQLite store's newest-first order.
      const Record& r = records_[records_.size() - 1 - i];
      try {
        harmonies.push_back(records::score_value(r.harmony));
      } catch (const std::invalid_argument&) {
        // A harmony that is not a number does not count toward the mean.
      }
      // Every selected record counts toward avg_answer_len, even when its harmony was left out.
      lengths.push_back(static_cast<int64_t>(r.answer_len));
    }
    Json out = Json::object();
    out["recent"] = static_cast<int64_t>(n);
    out["avg_harmony"] = rounded_mean(harmonies);
    out["avg_answer_len"] = truncated_mean(lengths);
    // Tags are not kept in memory, so top_tags is always empty here and no note is added.
    out["top_tags"] = Json::array();
    return out;
  }

 private:
  struct Record {
    int64_t id = 0;
    double ts = 0.0;
    std::optional<int64_t> run_id;
    Json user_id;
    Json intent;
    Json harmony;
    size_t answer_len = 0;
    size_t retrieval_count = 0;
  };
  std::mutex mu_;
  std::vector<Record> records_;
  int64_t last_id_ = 0;
};

}  // namespace

Learning::Learning(const EnhancedConfig& cfg) : Learning(cfg, main_db_path()) {}

Learning::Learning(const EnhancedConfig& cfg, const std::string& db_path) {
  if (!cfg.DATABASE_URL.empty()) {
    // No fallback here: records kept in one replica's memory would be lost unseen.
    store_ = make_pg_learning(cfg.DATABASE_URL);
    backend_ = "postgresql";
    return;
  }
  try {
    // Any exception from opening the file or applying the schema falls through to the memory
    // store.
    store_ = std::make_unique<SqliteLearning>(db_path);
    backend_ = "sqlite";
  } catch (const std::exception&) {
    // Records must never stop the service: keep them in memory instead.
    store_ = std::make_unique<MemoryLearning>();
    backend_ = "memory";
  }
}

Learning::~Learning() = default;

int64_t Learning::commit(const Json& run_ctx, std::optional<int64_t> run_id) {
  return store_->commit(run_ctx, run_id);
}

Json Learning::self_refine(int64_t limit) { return store_->self_refine(limit); }

}  // namespace sg
