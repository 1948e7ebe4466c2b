// The insight records on PostgreSQL: the same tables and values as the SQLite file.
#include "records/backends.h"
#include "records/insights_store.h"
#include "records/pg_database.h"

namespace sg {

namespace {

// The schema is applied by ensure_pg_schema when the store is built. The CHECK (id = 1) lets
// insight_key hold a single row, so the whole database has one signing key. Each ask's rating
// starts at 0 (none) until rate overwrites it, and answer_feedback keeps at most one row per
// answer id.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS insight_key (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  secret TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS insight_asks (
  answer_id TEXT PRIMARY KEY,
  ts DOUBLE PRECISION NOT NULL,
  user_id TEXT NOT NULL,
  question TEXT NOT NULL,
  group_key TEXT NOT NULL,
  reasons INTEGER NOT NULL,
  harmony DOUBLE PRECISION NOT NULL,
  scrolls TEXT NOT NULL,
  rating INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_insight_asks_ts ON insight_asks(ts);
-- No index on the traveler: only a hard forget looks rows up by it, and one more b-tree on
-- every ask's insert costs more than that rare scan.
CREATE TABLE IF NOT EXISTS answer_feedback (
  answer_id TEXT PRIMARY KEY,
  ts DOUBLE PRECISION NOT NULL,
  rating TEXT NOT NULL,
  comment TEXT
);
)sql";

// Column order is what scan reads by index: 0 ts, 1 user_id, 2 question, 3 group_key, 4 reasons, 5
// harmony, 6 rating, 7 scrolls. Reordering the SELECT means changing those indexes too.
constexpr const char* kScanAll =
    "SELECT ts, user_id, question, group_key, reasons, harmony, rating, scrolls FROM insight_asks "
    "WHERE ts >= $1";
// The down-rated reason bit is never stored, so the rating < 0 test is what brings thumbs-down
// asks with no stored reason into the unanswered scan.
constexpr const char* kScanUnanswered =
    "SELECT ts, user_id, question, group_key, reasons, harmony, rating, scrolls FROM insight_asks "
    "WHERE ts >= $1 AND (reasons <> 0 OR rating < 0)";

class PgInsights final : public InsightStore {
 public:
  explicit PgInsights(const std::string& url) : pool_(records::shared_pool(url)) {
    records::ensure_pg_schema(*pool_, kSchema);
  }

  std::string ensure_key(const std::string& candidate) override {
    auto c = pool_->lease();
    // ON CONFLICT DO NOTHING keeps a key another replica stored first. The SELECT then returns
    // whichever key is in the table, so the candidate is dropped whenever one already exists.
    c->run("INSERT INTO insight_key (id, secret) VALUES (1, $1) ON CONFLICT (id) DO NOTHING", candidate);
    return c->run("SELECT secret FROM insight_key WHERE id = 1").text(0, 0);
  }

  void insert(const AskInsight& a, const std::string& group, const std::string& scrolls) override {
    auto c = pool_->lease();
    c->run(
        "INSERT INTO insight_asks (answer_id, ts, user_id, question, group_key, reasons, harmony, "
        "scrolls) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        a.answer_id, a.ts, a.user_id, a.question, group, static_cast<int64_t>(a.reasons), a.harmony, scrolls);
  }

  void add_reason(std::string_view answer_id, uint32_t reason) override {
    auto c = pool_->lease();
    // Bitwise OR adds the reason without clearing bits already set. An id with no row updates
    // nothing and reports nothing.
    c->run("UPDATE insight_asks SET reasons = reasons | $1 WHERE answer_id = $2", static_cast<int64_t>(reason),
           answer_id);
  }

  bool rate(std::string_view answer_id, int rating, const std::optional<std::string>& comment,
            double ts) override {
    auto c = pool_->lease();
    // The rating update and the feedback upsert share this transaction. The early return leaves it
    // uncommitted.
    pg::Txn txn(*c);
    auto up = c->run("UPDATE insight_asks SET rating = $1 WHERE answer_id = $2", rating, answer_id);
    // No ask with this id means no feedback row is written, so feedback exists only for stored
    // asks.
    if (up.affected() == 0) return false;
    // The upsert replaces an earlier rating's ts, rating and comment, which is how a second rating
    // overrides the first. Any rating that is not positive is stored as "down".
    c->run(
        "INSERT INTO answer_feedback (answer_id, ts, rating, comment) VALUES ($1, $2, $3, $4) "
        "ON CONFLICT (answer_id) DO UPDATE SET ts = EXCLUDED.ts, rating = EXCLUDED.rating, "
        "comment = EXCLUDED.comment",
        answer_id, ts, rating > 0 ? "up" : "down", comment);
    txn.commit();
    return true;
  }

  int64_t forget(const std::string& user_id) override {
    auto c = pool_->lease();
    pg::Txn txn(*c);
    // Feedback goes first, while the subquery can still find the traveler's answer ids. Deleting
    // the asks first would leave their ratings behind.
    c->run(
        "DELETE FROM answer_feedback WHERE answer_id IN "
        "(SELECT answer_id FROM insight_asks WHERE user_id = $1)",
        user_id);
    // Only deleted ask rows are counted; feedback rows deleted above are not.
    const int64_t gone = c->run("DELETE FROM insight_asks WHERE user_id = $1", user_id).affected();
    txn.commit();
    return gone;
  }

  void scan(double since, bool unanswered_only, const std::function<void(AskRecord&&)>& each,
            uint32_t fields) override {
    auto c = pool_->lease();
    auto res = c->run(unanswered_only ? kScanUnanswered : kScanAll, since);
    for (int i = 0; i < res.rows(); ++i) {
      AskRecord r;
      r.ts = res.real(i, 0);
      // Texts not asked for in `fields` stay empty, while ts, reasons, harmony and rating are
      // always read.
      if (fields & kScanTraveler) r.user_id = res.text(i, 1);
      if (fields & kScanQuestion) r.question = res.text(i, 2);
      if (fields & kScanKey) r.key = res.text(i, 3);
      r.reasons = static_cast<uint32_t>(res.int64(i, 4));
      r.harmony = res.real(i, 5);
      r.rating = static_cast<int>(res.int64(i, 6));
      // A row stored with reasons 0 and rating -1 reaches `each` with reasons 8
      // (kReasonRatedDown).
      if (r.rating < 0) r.reasons |= kReasonRatedDown;
      if (fields & kScanScrolls) r.scrolls = records::split_scrolls(res.text(i, 7));
      each(std::move(r));
    }
  }

 private:
  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace

std::unique_ptr<InsightStore> make_pg_insights(const std::string& url) { return std::make_unique<PgInsights>(url); }

}  // namespace sg
