/*
 * Keeps one row per answered run behind one of three stores. Ledger's constructor picks PostgreSQL
 * when DATABASE_URL is set, otherwise a SQLite file, and falls back to an in-memory vector when
 * the file cannot be opened. run_row flattens a run context into capped columns outside any lock,
 * and SqliteLedger binds those columns into `runs`. MemoryLedger instead keeps each whole context.
 * Each store guards its own state with its own mutex. Ledger forwards log, query_semantic and
 * summary unchanged, except that summary also gets the backend name.
 */
#include "records/ledger.h"

#include <mutex>
#include <vector>

#include "records/backends.h"
#include "records/values.h"
#include "util/sqlite.h"
#include "util/text.h"

namespace sg {

using records::answer_of;
using records::count_of;
using records::final_of;
using records::member;
using records::text_or_empty;

namespace {

// These are the longest stored lengths of the columns. Longer values are cut by text::prefix and
// never refused.
constexpr size_t kUserIdMax = 200;
constexpr size_t kIntentMax = 100;
constexpr size_t kRefinedQueryMax = 2000;
constexpr size_t kAnswerMax = 4000;
constexpr size_t kSnippetMax = records::kRunSnippetMax;

// Every statement is IF NOT EXISTS, so reopening a file that already has the table and indexes
// changes nothing.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts REAL NOT NULL,
  user_id TEXT,
  intent TEXT,
  refined_query TEXT,
  harmony REAL,
  answer TEXT,
  retrieval_count INTEGER,
  final_json TEXT,
  ctx_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_runs_ts ON runs(ts DESC);
CREATE INDEX IF NOT EXISTS idx_runs_user ON runs(user_id);
CREATE INDEX IF NOT EXISTS idx_runs_text ON runs(answer);
)sql";

// The context's user: a map gives its id, anything else is taken as the id itself.
std::string user_id_of(const Json& ctx) {
  // Any exception raised while reading the user gives an empty id, so it never reaches log.
  try {
    const Json& user = member(ctx, "user");
    // For example, {"user":{"id":7}} reads 7, and {"user":"abc"} takes "abc" itself as the id. The
    // text is then cut to kUserIdMax.
    const Json& id = user.is_object() ? member(user, "id") : user;
    return text::prefix(records::value_text(id), kUserIdMax);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

// All columns are built here, before a store takes its lock, so dumping and cutting JSON never
// holds the mutex. ts is the time of this call, not of the run.
records::RunRow records::run_row(const Json& ctx) {
  RunRow r;
  r.ts = records::now_seconds();
  r.user_id = user_id_of(ctx);
  r.intent = text::prefix(text_or_empty(member(ctx, "intent")), kIntentMax);
  r.refined_query = text::prefix(text_or_empty(member(ctx, "refined_query")), kRefinedQueryMax);
  r.harmony = records::score_value(member(ctx, "harmony"));
  const Json final_map = final_of(ctx);
  r.answer = text::prefix(answer_of(final_map), kAnswerMax);
  r.retrieval_count = static_cast<int64_t>(count_of(member(ctx, "retrieval")));
  r.final_json = json::dump(final_map);
  r.ctx_json = json::dump(ctx);
  return r;
}

namespace {

class SqliteLedger final : public LedgerStore {
 public:
  explicit SqliteLedger(const std::string& path) : db_(path) { records::open_store(db_, kSchema); }

  int64_t log(const Json& ctx) override {
    const records::RunRow r = records::run_row(ctx);

    std::lock_guard lock(mu_);
    // Holding the lock across the insert and last_insert_rowid keeps the returned id tied to this
    // insert. An insert from another thread on the same connection in between would change it.
    auto st = db_.cached(
        "INSERT INTO runs (ts, user_id, intent, refined_query, harmony, answer, "
        "retrieval_count, final_json, ctx_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    st->bind(1, r.ts).bind(2, r.user_id).bind(3, r.intent).bind(4, r.refined_query);
    st->bind(5, r.harmony).bind(6, r.answer).bind(7, r.retrieval_count);
    st->bind(8, r.final_json).bind(9, r.ctx_json);
    st->run();
    return db_.last_insert_rowid();
  }

  Json query_semantic(std::string_view text, int64_t limit) override {
    Json out = Json::array();
    const std::string needle(text::trim(text));
    // A blank or all-space query returns no rows rather than matching every run through "%%".
    if (needle.empty()) return out;
    // The text's own % and _ stay wildcards: this is a loose operator search.
    const std::string pattern = "%" + needle + "%";
    std::lock_guard lock(mu_);
    auto st = db_.prepare(
        "SELECT id, ts, user_id, intent, harmony, substr(answer, 1, ?) AS snippet FROM runs "
        "WHERE answer LIKE ? OR refined_query LIKE ? ORDER BY ts DESC LIMIT ?");
    // The snippet is the first kSnippetMax characters of the answer, cut by SQLite's substr. A
    // negative limit means no upper bound in SQLite.
    st.bind(1, static_cast<int64_t>(kSnippetMax)).bind(2, pattern).bind(3, pattern).bind(4, limit);
    while (st.step()) {
      Json row = Json::object();
      row["id"] = records::column_json(st, 0);
      row["ts"] = records::column_json(st, 1);
      row["user_id"] = records::column_json(st, 2);
      row["intent"] = records::column_json(st, 3);
      row["harmony"] = records::column_json(st, 4);
      row["snippet"] = st.text(5);
      out.push_back(std::move(row));
    }
    return out;
  }

  Json summary() override {
    std::lock_guard lock(mu_);
    auto st = db_.prepare("SELECT COUNT(*), AVG(harmony), MAX(ts) FROM runs");
    // An aggregate query always yields one row. On an empty table COUNT is 0 while AVG and MAX are
    // NULL, and those read as 0.0 here.
    st.step();
    Json out = Json::object();
    out["count"] = st.is_null(0) ? int64_t{0} : st.int64(0);
    out["harmony_avg"] = st.is_null(1) ? 0.0 : st.real(1);
    out["last_ts"] = st.is_null(2) ? 0.0 : st.real(2);
    out["db_path"] = db_.path();
    return out;
  }

 private:
  std::mutex mu_;
  sql::Db db_;
};

class MemoryLedger final : public LedgerStore {
 public:
  // The id is pre-incremented, so ids start at 1 and follow insertion order. The timestamp is
  // taken before locking.
  int64_t log(const Json& ctx) override {
    const double ts = records::now_seconds();
    std::lock_guard lock(mu_);
    entries_.push_back({++last_id_, ts, ctx});
    return last_id_;
  }

  Json query_semantic(std::string_view text, int64_t limit) override {
    Json out = Json::array();
    const std::string needle = text::lower(text);
    if (needle.empty()) return out;
    std::lock_guard lock(mu_);
    // This walks newest first and matches the lower-cased needle against the lower-cased JSON text
    // of the whole context, so keys match as well as values. A limit of 0 stops before the first
    // row.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (limit >= 0 && static_cast<int64_t>(out.size()) >= limit) break;  // negative: no limit
      if (!text::contains(text::lower(json::dump(it->ctx)), needle)) continue;
      const Json& sage = member(member(it->ctx, "final"), "sage");
      Json row = Json::object();
      row["id"] = it->id;
      row["ts"] = it->ts;
      row["user_id"] = member(member(it->ctx, "user"), "id");
      row["intent"] = member(it->ctx, "intent");
      row["harmony"] = member(it->ctx, "harmony");
      // Here the snippet comes from final.sage rather than from an answer column, cut to
      // kSnippetMax.
      row["snippet"] = text::prefix(text_or_empty(sage), kSnippetMax);
      out.push_back(std::move(row));
    }
    return out;
  }

  Json summary() override {
    std::lock_guard lock(mu_);
    Json out = Json::object();
    double sum = 0.0;
    // Each entry's harmony passes through score_value, and the sum is divided by the number of all
    // entries. With no entries the average is 0.0.
    for (const auto& e : entries_) sum += records::score_value(member(e.ctx, "harmony"));
    out["count"] = static_cast<int64_t>(entries_.size());
    out["harmony_avg"] = entries_.empty() ? 0.0 : sum / static_cast<double>(entries_.size());
    out["last_ts"] = entries_.empty() ? 0.0 : entries_.back().ts;
    out["db_path"] = ":memory:";
    return out;
  }

 private:
  struct Entry {
    int64_t id;
    double ts;
    Json ctx;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
  int64_t last_id_ = 0;
};

}  // namespace

Ledger::Ledger(const EnhancedConfig& cfg) : Ledger(cfg, main_db_path()) {}

Ledger::Ledger(const EnhancedConfig& cfg, const std::string& db_path) {
  if (!cfg.DATABASE_URL.empty()) {
    // No fallback here: runs kept in one replica's memory would be lost unseen.
    store_ = make_pg_ledger(cfg.DATABASE_URL);
    backend_ = "postgresql";
    return;
  }
  // Any exception from opening the file or creating the schema selects the memory store. Its
  // records last only as long as this process.
  try {
    store_ = std::make_unique<SqliteLedger>(db_path);
    backend_ = "sqlite";
  } catch (const std::exception&) {
    // Records must never stop the service: keep them in memory instead.
    store_ = std::make_unique<MemoryLedger>();
    backend_ = "memory";
  }
}

Ledger::~Ledger() = default;

int64_t Ledger::log(const Json& run_ctx) { return store_->log(run_ctx); }

Json Ledger::query_semantic(std::string_view text, int64_t limit) {
  return store_->query_semantic(text, limit);
}

// backend_ is written after the store's map, so it replaces any key of the same name that the
// store set.
Json Ledger::summary() {
  Json out = store_->summary();
  out["backend"] = backend_;
  return out;
}

}  // namespace sg
