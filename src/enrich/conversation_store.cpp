#include "enrich/conversation_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "enrich/conversation_store_pg.h"
#include "util/pg.h"
#include "util/sqlite_wipe.h"
#include "util/text.h"

namespace sg {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS conversation_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  traveler_id TEXT NOT NULL,
  query TEXT NOT NULL,
  response TEXT NOT NULL,
  intent TEXT,
  harmony_score REAL,
  temporal_context TEXT,
  symbol_analysis TEXT,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  expires_at TIMESTAMP GENERATED ALWAYS AS (datetime(created_at, '+' || (6 * 60) || ' minutes')) VIRTUAL
);
CREATE TABLE IF NOT EXISTS conversation_topics (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  traveler_id TEXT NOT NULL,
  topic TEXT NOT NULL,
  strength REAL DEFAULT 1.0,
  last_mentioned TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  UNIQUE(traveler_id, topic)
);
CREATE TABLE IF NOT EXISTS symbol_usage (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  traveler_id TEXT NOT NULL,
  symbol TEXT NOT NULL,
  usage_count INTEGER DEFAULT 1,
  last_used TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  UNIQUE(traveler_id, symbol)
);
CREATE INDEX IF NOT EXISTS idx_conversation_traveler ON conversation_history(traveler_id);
CREATE INDEX IF NOT EXISTS idx_conversation_expires ON conversation_history(expires_at);
)sql";

// The expiry's own condition, read first: the delete takes the file's write lock even when it
// deletes nothing, and most reads find nothing expired.
constexpr const char* kExpiredSql =
    "SELECT 1 FROM conversation_history WHERE expires_at < CURRENT_TIMESTAMP LIMIT 1";
constexpr const char* kExpirySql =
    "DELETE FROM conversation_history WHERE expires_at < CURRENT_TIMESTAMP";
constexpr const char* kHistorySql =
    "SELECT query, response, intent, harmony_score, temporal_context, symbol_analysis, "
    "created_at FROM conversation_history WHERE traveler_id = ? ORDER BY created_at DESC, id DESC LIMIT ?";
constexpr const char* kTurnSql =
    "INSERT INTO conversation_history (traveler_id, query, response, intent, harmony_score, "
    "temporal_context, symbol_analysis) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kWordUsageSql =
    "INSERT OR REPLACE INTO symbol_usage (traveler_id, symbol, usage_count, last_used) VALUES "
    "(?, ?, COALESCE((SELECT usage_count FROM symbol_usage WHERE traveler_id = ? AND symbol = ?), "
    "0) + 1, CURRENT_TIMESTAMP)";
// Keys from "<tid>#" up to "<tid>$" ('#' + 1) of exactly the length of "<tid>#" + 32 hex
// digits: a range the index serves, and no other traveler's keys (whose ids may hold '#');
// and turns keyed by the plain traveler id, as they were before conversations had ids.
constexpr const char* kForgetTurnsSql =
    "DELETE FROM conversation_history WHERE (traveler_id >= ? AND traveler_id < ? AND "
    "length(traveler_id) = ?) OR traveler_id = ?";
constexpr const char* kForgetWordsSql = "DELETE FROM symbol_usage WHERE traveler_id = ?";
constexpr std::size_t kKeySuffixChars = 33;  // '#' and 32 hex digits
// The same keys as the forget's, given the destination's id in front of their own suffix.
constexpr const char* kMoveTurnsSql =
    "UPDATE conversation_history SET traveler_id = ?5 || substr(traveler_id, ?6) WHERE "
    "(traveler_id >= ?1 AND traveler_id < ?2 AND length(traveler_id) = ?3) OR traveler_id = ?4";
// A word both travelers used is counted once, with both counts.
constexpr const char* kMoveWordsSql =
    "INSERT INTO symbol_usage (traveler_id, symbol, usage_count, last_used) "
    "SELECT ?1, symbol, usage_count, last_used FROM symbol_usage WHERE traveler_id = ?2 AND true "
    "ON CONFLICT (traveler_id, symbol) DO UPDATE SET "
    "usage_count = COALESCE(symbol_usage.usage_count, 0) + COALESCE(excluded.usage_count, 0), "
    "last_used = max(symbol_usage.last_used, excluded.last_used)";
constexpr const char* kProfileSql =
    "SELECT symbol, usage_count FROM symbol_usage WHERE traveler_id = ? ORDER BY usage_count "
    "DESC LIMIT 10";

// Stored JSON escapes every non-ASCII character.
std::string stored_json(const Json& v) { return json::dump(v, /*ensure_ascii=*/true); }

Json parse_stored(const std::optional<std::string>& text, const char* column) {
  if (!text || text->empty()) return Json::object();
  auto v = json::parse(*text);
  if (!v) throw std::runtime_error(std::string("stored ") + column + " is not valid JSON");
  return std::move(*v);
}

void bind_value(sql::Stmt& st, int i, const Json& v) {
  if (v.is_null()) st.bind_null(i);
  else if (v.is_string()) st.bind(i, v.get_ref<const std::string&>());
  else if (v.is_boolean()) st.bind(i, static_cast<int64_t>(v.get<bool>()));
  else if (v.is_number_integer()) st.bind(i, v.get<int64_t>());
  else if (v.is_number()) st.bind(i, v.get<double>());
  else st.bind(i, stored_json(v));
}

// With a write-ahead log, reads never wait for a write and a commit syncs no file (the log is
// synced at checkpoints). A commit lost to a power cut costs one remembered turn, never the file.
// Freed space is zeroed, so a forgotten turn leaves no text behind.
sql::Db open_file(const std::string& path) {
  sql::Db db(path);
  db.exec("PRAGMA synchronous=NORMAL");
  sql::erase_freed_content(db);
  return db;
}

// The key range of a traveler's conversations: "<tid>#" up to "<tid>$", of one length.
struct KeyRange {
  explicit KeyRange(std::string_view tid)
      : from(std::string(tid) + '#'),
        to(std::string(tid) + '$'),
        length(static_cast<int64_t>(text::length(tid) + kKeySuffixChars)) {}
  std::string from, to;
  int64_t length;
};

// Each connection to these would open a database of its own, empty.
bool opens_private_database(const std::string& path) { return path.empty() || path == ":memory:"; }

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// One connection with every statement of the store prepared once.
struct ConversationStore::Connection {
  explicit Connection(sql::Db d)
      : db(std::move(d)),
        expired(db.prepare(kExpiredSql)),
        expiry(db.prepare(kExpirySql)),
        history(db.prepare(kHistorySql)),
        turn(db.prepare(kTurnSql)),
        word_usage(db.prepare(kWordUsageSql)),
        profile(db.prepare(kProfileSql)) {}

  // Whether the file at the path is no longer the one this connection has open.
  bool file_moved() {
    int moved = 0;
    if (sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return true;
    return moved != 0;
  }

  // A statement left mid-row would hold its read snapshot open.
  void reset_all() {
    for (sql::Stmt* s : {&expired, &expiry, &history, &turn, &word_usage, &profile}) s->reset();
  }

  sql::Db db;
  sql::Stmt expired, expiry, history, turn, word_usage, profile;
};

class ConversationStore::ReaderLease {
 public:
  // A pooled connection, given back when the lease ends.
  ReaderLease(ConversationStore& owner, std::unique_ptr<Connection> c)
      : owner_(owner), own_(std::move(c)), con_(own_.get()) {}
  // The writer, borrowed while `writing` holds the write lock.
  ReaderLease(ConversationStore& owner, std::unique_lock<std::mutex> writing)
      : owner_(owner), writing_(std::move(writing)), con_(owner.writer_.get()) {}
  ~ReaderLease() {
    if (own_) owner_.give_back(std::move(own_));
    else con_->reset_all();
  }
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;
  Connection* operator->() const { return con_; }

 private:
  ConversationStore& owner_;
  std::unique_lock<std::mutex> writing_;
  std::unique_ptr<Connection> own_;
  Connection* con_;
};

ConversationStore::ConversationStore(std::string path)
    : path_(std::move(path)), one_connection_(opens_private_database(path_)) {
  if (pg::is_pg_url(path_)) {
    pg_ = std::make_unique<ConversationStorePg>(path_);
    return;
  }
  sql::Db db = open_file(path_);
  if (!one_connection_) db.exec("PRAGMA journal_mode=WAL");  // kept by the file
  {
    sql::Txn txn(db);
    db.exec(kSchema);
    txn.commit();
  }
  writer_ = std::make_unique<Connection>(std::move(db));
}

ConversationStore::~ConversationStore() = default;

ConversationStore::ReaderLease ConversationStore::reader() {
  if (one_connection_) return ReaderLease(*this, std::unique_lock(write_mu_));
  std::unique_ptr<Connection> c;
  {
    std::lock_guard lk(idle_mu_);
    if (!idle_.empty()) {
      c = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (c && c->file_moved()) c.reset();
  if (!c) c = std::make_unique<Connection>(open_file(path_));
  return ReaderLease(*this, std::move(c));
}

void ConversationStore::give_back(std::unique_ptr<Connection> c) {
  if (!c) return;
  c->reset_all();
  std::lock_guard lk(idle_mu_);
  idle_.push_back(std::move(c));
}

ConversationStore::Connection& ConversationStore::writer() {
  // A database in memory has no file to move, and closing its only connection would lose it.
  if (one_connection_) return *writer_;
  if (writer_ && writer_->file_moved()) writer_.reset();
  if (!writer_) writer_ = std::make_unique<Connection>(open_file(path_));
  return *writer_;
}

void ConversationStore::delete_expired() {
  if (pg_) return pg_->delete_expired();
  Connection& w = writer();
  w.expiry.reset();
  w.expiry.run();
}

void ConversationStore::drop_expired() {
  // Reads of the shared database leave expired turns out themselves, so the delete need not
  // come before each one (there it touches the table that every replica writes).
  if (pg_) return drop_expired_when_due();
  sweep();
}

void ConversationStore::sweep() {
  bool any = false;
  if (pg_) {
    pg_->delete_expired();
  } else {
    ReaderLease r = reader();
    any = r->expired.step();
  }
  if (any) {
    std::lock_guard lk(write_mu_);
    delete_expired();
  }
  next_sweep_ns_.store(steady_ns() + std::chrono::nanoseconds(kExpirySweepInterval).count(),
                       std::memory_order_relaxed);
}

void ConversationStore::drop_expired_when_due() {
  int64_t now = steady_ns();
  int64_t due = next_sweep_ns_.load(std::memory_order_relaxed);
  if (now < due) return;
  // One reader sweeps; the others go on with what they have.
  int64_t next = now + std::chrono::nanoseconds(kExpirySweepInterval).count();
  if (!next_sweep_ns_.compare_exchange_strong(due, next, std::memory_order_relaxed)) return;
  try {
    sweep();
  } catch (...) {
    next_sweep_ns_.store(0, std::memory_order_relaxed);
    throw;
  }
}

History ConversationStore::newest_turns(std::string_view conversation_key, long long limit) {
  if (pg_) return pg_->newest_turns(conversation_key, limit);
  ReaderLease r = reader();
  sql::Stmt& st = r->history;
  st.bind(1, conversation_key).bind(2, static_cast<int64_t>(limit));
  History turns;
  while (st.step()) {
    Json turn = Json::object();
    turn["query"] = st.text(0);
    turn["response"] = st.text(1);
    turn["intent"] = st.is_null(2) ? Json() : Json(st.text(2));
    turn["harmony_score"] = st.is_null(3) ? Json() : Json(st.real(3));
    turn["temporal_context"] = parse_stored(st.opt_text(4), "temporal_context");
    turn["symbol_analysis"] = parse_stored(st.opt_text(5), "symbol_analysis");
    turn["timestamp"] = st.is_null(6) ? Json() : Json(st.text(6));
    turns.push_back(std::move(turn));
  }
  std::reverse(turns.begin(), turns.end());
  return turns;
}

Json ConversationStore::word_profile(std::string_view traveler_id) {
  if (pg_) return pg_->word_profile(traveler_id);
  ReaderLease r = reader();
  sql::Stmt& st = r->profile;
  st.bind(1, traveler_id);
  Json profile = Json::object();
  while (st.step()) profile[st.text(0)] = st.int64(1);
  return profile;
}

void ConversationStore::write_turn(const NewTurn& t) {
  if (pg_) return pg_->write_turn(t);
  Connection& w = writer();
  sql::Txn txn(w.db);
  // Word usage and the turn commit together, so a failed insert counts no words.
  sql::Stmt& usage = w.word_usage;
  for (const auto& word : t.symbol_analysis["symbols_found"]) {
    const std::string& s = word.get_ref<const std::string&>();
    usage.reset();
    usage.bind(1, t.traveler_id).bind(2, s).bind(3, t.traveler_id).bind(4, s);
    usage.run();
  }
  sql::Stmt& ins = w.turn;
  ins.reset();
  ins.bind(1, t.conversation_key).bind(2, t.query).bind(3, t.response);
  bind_value(ins, 4, t.intent);
  bind_value(ins, 5, t.harmony_score);
  ins.bind(6, stored_json(t.temporal_context));
  ins.bind(7, stored_json(t.symbol_analysis));
  ins.run();
  txn.commit();
}

ConversationStore::Forgotten ConversationStore::forget_traveler(std::string_view traveler_id) {
  std::lock_guard lk(write_mu_);
  if (pg_) return pg_->forget_traveler(traveler_id);
  Connection& w = writer();
  const KeyRange keys(traveler_id);
  Forgotten out;
  sql::Txn txn(w.db);
  w.db.cached(kForgetTurnsSql)
      ->bind(1, keys.from)
      .bind(2, keys.to)
      .bind(3, keys.length)
      .bind(4, traveler_id)
      .run();
  out.turns = w.db.changes();
  w.db.cached(kForgetWordsSql)->bind(1, traveler_id).run();
  out.words = w.db.changes();
  txn.commit();
  if (out.turns + out.words > 0) sql::truncate_wal(w.db);
  return out;
}

void ConversationStore::move_traveler(std::string_view from, std::string_view to) {
  if (from == to) return;
  std::lock_guard lk(write_mu_);
  if (pg_) return pg_->move_traveler(from, to);
  Connection& w = writer();
  const KeyRange keys(from);
  sql::Txn txn(w.db);
  w.db.cached(kMoveTurnsSql)
      ->bind(1, keys.from)
      .bind(2, keys.to)
      .bind(3, keys.length)
      .bind(4, from)
      .bind(5, to)
      .bind(6, static_cast<int64_t>(text::length(from) + 1))
      .run();
  w.db.cached(kMoveWordsSql)->bind(1, to).bind(2, from).run();
  w.db.cached(kForgetWordsSql)->bind(1, from).run();
  txn.commit();
}

}  // namespace sg
