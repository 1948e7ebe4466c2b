/*
 * Records each ask for insight reports and checks members' ratings of answers. At construction
 * Insights chooses a store: PostgreSQL when DATABASE_URL is set, else a SQLite file, else
 * in-memory SQLite when the file fails. It then fixes the secret from which every feedback token
 * is derived by HMAC. record_ask normalises and inserts a row; rate and record_feedback verify a
 * token before store_rating writes; scan streams stored asks back.
 */
#include "records/insights.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "observe/metrics.h"
#include "records/insights_store.h"
#include "records/paths.h"
#include "records/values.h"
#include "util/crypto.h"
#include "util/sqlite.h"
#include "util/text.h"
#include "util/words.h"

namespace sg {

// Pairs each reason bit with the name reports use for it.
const ReasonName kReasonNames[4] = {{kReasonMiss, "miss"},
                                    {kReasonLowHarmony, "low_harmony"},
                                    {kReasonModelFailed, "model_failed"},
                                    {kReasonRatedDown, "rated_down"}};

namespace {

// An answer id is exactly 32 lowercase hex digits and a full token 64, the hex of an HMAC-SHA-256.
// A prefix token is 16 raw bytes, compared as the token's first 32 hex digits.
constexpr size_t kAnswerIdHex = 32;
constexpr size_t kTokenHex = 64;
constexpr size_t kTokenPrefixBytes = 16;
constexpr const char* kInMemory = ":memory:";

// The CHECK on id keeps insight_key to one row. insight_asks.rating is 0 until rated, then 1 or
// -1, and answer_feedback keeps one row per answer.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS insight_key (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  secret TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS insight_asks (
  answer_id TEXT PRIMARY KEY,
  ts REAL NOT NULL,
  user_id TEXT NOT NULL,
  question TEXT NOT NULL,
  group_key TEXT NOT NULL,
  reasons INTEGER NOT NULL,
  harmony REAL NOT NULL,
  scrolls TEXT NOT NULL,
  rating INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_insight_asks_ts ON insight_asks(ts);
-- No index on the traveler: only a hard forget looks rows up by it, and one more b-tree on
-- every ask's insert costs more than that rare scan.
CREATE TABLE IF NOT EXISTS answer_feedback (
  answer_id TEXT PRIMARY KEY,
  ts REAL NOT NULL,
  rating TEXT NOT NULL,
  comment TEXT
);
)sql";

// Uppercase digits fail, so an otherwise valid hex id in capitals is refused.
bool lower_hex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Two lowercase digits per byte, high nibble first: byte 0xAB gives "ab".
std::string hex_of(std::string_view raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

const char* rating_text(int rating) { return rating > 0 ? "up" : "down"; }

class SqliteInsights final : public InsightStore {
 public:
  // Reports read on their own connection, so a long scan never holds up an ask's insert;
  // an in-memory database has only the one.
  explicit SqliteInsights(const std::string& path) : db_(path) {
    records::open_store(db_, kSchema);
    // A second ":memory:" connection would open a separate empty database, so only a file gets a
    // reader.
    if (path != kInMemory) reader_.emplace(path);
  }

  std::string ensure_key(const std::string& candidate) override {
    std::lock_guard lock(mu_);
    // INSERT OR IGNORE keeps the first secret ever stored, so the candidate is used only on a new
    // database. Tokens issued earlier keep matching after a restart on the same file.
    auto ins = db_.prepare("INSERT OR IGNORE INTO insight_key (id, secret) VALUES (1, ?)");
    ins.bind(1, candidate).run();
    auto st = db_.prepare("SELECT secret FROM insight_key WHERE id = 1");
    st.step();
    return st.text(0);
  }

  void insert(const AskInsight& a, const std::string& group, const std::string& scrolls) override {
    std::lock_guard lock(mu_);
    auto st = db_.cached(
        "INSERT INTO insight_asks (answer_id, ts, user_id, question, group_key, reasons, harmony, "
        "scrolls) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    st->bind(1, a.answer_id).bind(2, a.ts).bind(3, a.user_id).bind(4, a.question).bind(5, group);
    st->bind(6, static_cast<int64_t>(a.reasons)).bind(7, a.harmony).bind(8, scrolls);
    st->run();
  }

  void add_reason(std::string_view answer_id, uint32_t reason) override {
    std::lock_guard lock(mu_);
    // OR-ing makes adding the same reason twice harmless; an unknown id changes nothing.
    auto st = db_.cached("UPDATE insight_asks SET reasons = reasons | ? WHERE answer_id = ?");
    st->bind(1, static_cast<int64_t>(reason)).bind(2, answer_id);
    st->run();
  }

  bool rate(std::string_view answer_id, int rating, const std::optional<std::string>& comment,
            double ts) override {
    std::lock_guard lock(mu_);
    sql::Txn txn(db_, "IMMEDIATE");
    auto up = db_.cached("UPDATE insight_asks SET rating = ? WHERE answer_id = ?");
    up->bind(1, rating).bind(2, answer_id);
    up->run();
    // No updated row means no such answer, and the function returns before writing feedback or
    // committing. Re-rating overwrites the rating, and INSERT OR REPLACE overwrites the feedback
    // row.
    if (db_.changes() == 0) return false;
    auto fb = db_.cached(
        "INSERT OR REPLACE INTO answer_feedback (answer_id, ts, rating, comment) VALUES (?, ?, ?, ?)");
    fb->bind(1, answer_id).bind(2, ts).bind(3, rating_text(rating)).bind(4, comment);
    fb->run();
    txn.commit();
    return true;
  }

  int64_t forget(const std::string& user_id) override {
    std::lock_guard lock(mu_);
    sql::Txn txn(db_, "IMMEDIATE");
    // Feedback goes first because it is found through the traveler's asks. The returned count
    // covers deleted asks only.
    auto fb = db_.prepare(
        "DELETE FROM answer_feedback WHERE answer_id IN "
        "(SELECT answer_id FROM insight_asks WHERE user_id = ?)");
    fb.bind(1, user_id).run();
    auto asks = db_.prepare("DELETE FROM insight_asks WHERE user_id = ?");
    asks.bind(1, user_id).run();
    const int64_t gone = db_.changes();
    txn.commit();
    return gone;
  }

  void scan(double since, bool unanswered_only, const std::function<void(AskRecord&&)>& each,
            uint32_t fields) override {
    // With a reader, scans take their own mutex and do not wait for inserts; an in-memory store
    // uses the writer and its mutex.
    std::unique_lock lock(reader_ ? read_mu_ : mu_);
    sql::Db& db = reader_ ? *reader_ : db_;
    auto st = db.prepare(
        unanswered_only
            ? "SELECT ts, user_id, question, group_key, reasons, harmony, rating, scrolls FROM insight_asks "
              "WHERE ts >= ? AND (reasons != 0 OR rating < 0)"
            : "SELECT ts, user_id, question, group_key, reasons, harmony, rating, scrolls FROM insight_asks "
              "WHERE ts >= ?");
    st.bind(1, since);
    while (st.step()) {
      AskRecord r;
      r.ts = st.real(0);
      // Columns not requested in fields stay empty, which spares copying text the caller does not
      // need.
      if (fields & kScanTraveler) r.user_id = st.text_view(1);
      if (fields & kScanQuestion) r.question = st.text_view(2);
      if (fields & kScanKey) r.key = st.text_view(3);
      r.reasons = static_cast<uint32_t>(st.int64(4));
      r.harmony = st.real(5);
      r.rating = static_cast<int>(st.int64(6));
      // A down rating is folded into reasons on the returned record only, matching the rating < 0
      // arm of the filter.
      if (r.rating < 0) r.reasons |= kReasonRatedDown;
      if (fields & kScanScrolls) r.scrolls = records::split_scrolls(st.text_view(7));
      each(std::move(r));
    }
  }

 private:
  std::mutex mu_;
  sql::Db db_;
  std::mutex read_mu_;
  std::optional<sql::Db> reader_;
};

}  // namespace

// Names that are empty or broken across lines are dropped, so split_scrolls returns exactly the
// kept names: {"a", "", "b"} joins to "a\nb".
std::string records::join_scrolls(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (n.empty() || n.find('\n') != std::string::npos) continue;  // no name holds a line break
    if (!out.empty()) out += '\n';
    out += n;
  }
  return out;
}

// An empty string gives no names, and a trailing break adds none: "a\nb\n" splits to {"a", "b"}.
std::vector<std::string> records::split_scrolls(std::string_view joined) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < joined.size()) {
    size_t end = joined.find('\n', pos);
    if (end == std::string_view::npos) end = joined.size();
    out.emplace_back(joined.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::unique_ptr<InsightStore> make_sqlite_insights(const std::string& path) {
  return std::make_unique<SqliteInsights>(path);
}

const char* rating_name(Rating r) { return r == Rating::Up ? "up" : "down"; }

std::optional<Rating> parse_rating(std::string_view s) {
  if (s == "up") return Rating::Up;
  if (s == "down") return Rating::Down;
  return std::nullopt;
}

// Lowercases the text, splits it at every code point that is not alphanumeric and drops stop
// words. The distinct words are joined in sorted order, so word order and repetition do not
// matter. "Rest pond, pond!" and "pond REST" both give "pond rest" when neither word is a stop
// word.
std::string group_key(std::string_view redacted_question) {
  std::set<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty() && !is_stop_word(word)) words.insert(word);
    word.clear();
  };
  const std::string low = text::lower(redacted_question);
  for (size_t i = 0; i < low.size();) {
    const char32_t cp = text::next_cp(low, i);
    if (text::is_alnum(cp)) text::append_cp(word, cp);
    else flush();
  }
  flush();
  std::string key;
  for (const auto& w : words) {
    if (!key.empty()) key += ' ';
    key += w;
  }
  return key;
}

Insights::Insights(const EnhancedConfig& cfg) : Insights(cfg, main_db_path()) {}

Insights::Insights(const EnhancedConfig& cfg, const std::string& db_path) {
  if (!cfg.DATABASE_URL.empty()) {
    store_ = make_pg_insights(cfg.DATABASE_URL);
    backend_ = "postgresql";
  } else {
    try {
      store_ = make_sqlite_insights(db_path);
      backend_ = "sqlite";
    } catch (const std::exception&) {
      // Asks keep their ids and ratings for this process's life rather than losing them.
      store_ = make_sqlite_insights(kInMemory);
      backend_ = "memory";
    }
  }
  // Whatever ensure_key returns becomes the key, so an existing store's secret wins over this
  // fresh candidate.
  key_ = store_->ensure_key(uuid4_hex() + uuid4_hex());
}

Insights::~Insights() = default;

std::string Insights::new_answer_id() const { return uuid4_hex(); }

std::string Insights::token_for(std::string_view answer_id) const { return hmac_sha256_hex(key_, answer_id); }

void Insights::record_ask(const AskInsight& ask) {
  AskInsight row = ask;
  // The group key comes from the cut question, and a zero timestamp means now.
  row.question = text::prefix(ask.question, kInsightQuestionMax);
  if (row.ts == 0.0) row.ts = records::now_seconds();
  store_->insert(row, group_key(row.question), records::join_scrolls(row.scrolls));
}

void Insights::add_reason(std::string_view answer_id, Reason reason) { store_->add_reason(answer_id, reason); }

bool Insights::token_matches(std::string_view answer_id, std::string_view token, bool prefix_only) const {
  if (!lower_hex(answer_id, kAnswerIdHex)) return false;
  const std::string want = token_for(answer_id);
  const size_t n = prefix_only ? kTokenPrefixBytes * 2 : kTokenHex;
  // The length check runs first, so CRYPTO_memcmp stays within both strings and takes the same
  // time wherever they differ.
  return token.size() == n && CRYPTO_memcmp(want.data(), token.data(), n) == 0;
}

FeedbackOutcome Insights::store_rating(std::string_view answer_id, Rating rating,
                                       const std::optional<std::string>& comment) {
  if (!store_->rate(answer_id, rating == Rating::Up ? 1 : -1, comment, records::now_seconds()))
    return FeedbackOutcome::Unknown;
  // Only ratings that reached a stored answer are counted.
  metrics::feedback_total().labels({rating_name(rating)}).inc();
  return FeedbackOutcome::Recorded;
}

FeedbackOutcome Insights::rate(std::string_view answer_id, std::string_view token, Rating rating,
                               const std::optional<std::string>& comment) {
  // The token first: an id without its token learns nothing, not even whether it exists.
  if (!token_matches(answer_id, token, false)) return FeedbackOutcome::BadToken;
  // The comment is cut only after the token passed.
  const std::optional<std::string> cut =
      comment ? std::optional(text::prefix(*comment, kFeedbackCommentMax)) : std::nullopt;
  return store_rating(answer_id, rating, cut);
}

FeedbackOutcome Insights::record_feedback(std::string_view answer_id, std::string_view token_prefix_16_bytes,
                                          Rating rating) {
  // The prefix must be exactly 16 raw bytes; it is hex-encoded and compared with the first 32
  // digits of the answer's token.
  if (token_prefix_16_bytes.size() != kTokenPrefixBytes) return FeedbackOutcome::BadToken;
  if (!token_matches(answer_id, hex_of(token_prefix_16_bytes), true)) return FeedbackOutcome::BadToken;
  return store_rating(answer_id, rating, std::nullopt);
}

int64_t Insights::forget_traveler(const std::string& user_id) { return store_->forget(user_id); }

void Insights::scan(double since, bool unanswered_only, const std::function<void(AskRecord&&)>& each,
                    uint32_t fields) {
  store_->scan(since, unanswered_only, each, fields);
}

}  // namespace sg
