/*
 * Keeps the identity registry (travelers, their provider identities and their profiles) in a
 * SQLite file, or passes every call to the PostgreSQL registry when one was made from
 * DATABASE_URL. Tokens are parsed into provider, external id and handle. Resolving finds or
 * creates a traveler; linking resolves two tokens and merges one traveler into the other;
 * forgetting deletes a traveler or resets its profile. Each SQLite call opens the file with freed
 * content zeroed and writes inside an IMMEDIATE transaction, which the *_locked helpers assume
 * they run in. Hard forgets empty the write-ahead log after committing.
 */
#include "records/registry.h"

#include <sqlite3.h>

#include "core/event_log.h"
#include "records/backends.h"
#include "records/values.h"
#include "util/crypto.h"
#include "util/sqlite.h"
#include "util/sqlite_wipe.h"
#include "util/text.h"

namespace sg {

// UNIQUE(provider, external_id) is what turns a racing second creator's insert into a constraint
// error, which resolve_traveler retries.
const char* const kIdentitySchema = R"sql(
CREATE TABLE IF NOT EXISTS travelers (
  id TEXT PRIMARY KEY,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS identities (
  id TEXT PRIMARY KEY,
  traveler_id TEXT NOT NULL REFERENCES travelers(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  external_id TEXT NOT NULL,
  handle TEXT,
  verified INTEGER DEFAULT 0,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  UNIQUE(provider, external_id)
);
CREATE TABLE IF NOT EXISTS profiles (
  traveler_id TEXT PRIMARY KEY REFERENCES travelers(id) ON DELETE CASCADE,
  tone TEXT DEFAULT '',
  language_pref TEXT DEFAULT '',
  interactions INTEGER DEFAULT 0,
  lucidity_avg REAL DEFAULT 0.0,
  last_q TEXT DEFAULT '',
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

namespace {

// A second writer can win the race to create the same identity between our look-up and our
// insert; the loser retries and finds the winner's row. Bounded so a fault cannot spin.
constexpr int kCreateAttempts = 5;

// substr clamps to the string, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The external id is lower-cased while the handle keeps its case, and "@" is added when missing:
// "x:Moon" gives external id "@moon" and handle "@Moon".
ParsedToken handle_token(std::string provider, std::string_view rest) {
  std::string handle(rest);
  if (!starts_with(handle, "@")) handle = "@" + handle;
  return {std::move(provider), text::lower(handle), handle};
}

// Returns the matching row keyed by column name. The unique pair allows at most one row.
std::optional<Json> find_identity(sql::Db& db, const ParsedToken& t) {
  auto st = db.prepare(
      "SELECT id, traveler_id, provider, external_id, handle, verified, created_at "
      "FROM identities WHERE provider = ? AND external_id = ?");
  st.bind(1, t.provider).bind(2, t.external_id);
  if (!st.step()) return std::nullopt;
  Json row = Json::object();
  for (int c = 0; c < st.column_count(); ++c) row[st.column_name(c)] = records::column_json(st, c);
  return row;
}

// Freed space is zeroed: merges and hard forgets delete profiles, which hold a last question.
sql::Db open_db(const std::string& path) {
  sql::Db db(path);
  sql::erase_freed_content(db);
  return db;
}

// Extended result codes keep the primary code in the low eight bits, so the mask counts for
// example a UNIQUE violation as a constraint error.
bool is_constraint(const sql::SqliteError& e) { return (e.code & 0xff) == SQLITE_CONSTRAINT; }

// OR IGNORE leaves an existing profile and its figures untouched.
void ensure_profile(sql::Db& db, const std::string& tid) {
  db.prepare("INSERT OR IGNORE INTO profiles (traveler_id) VALUES (?)").bind(1, tid).run();
}

}  // namespace

Json ParsedToken::to_json() const {
  Json j = Json::object();
  j["provider"] = provider;
  j["external_id"] = external_id;
  // Tokens with no handle (tg:id=, w: and anon) serialize it as null.
  j["handle"] = handle ? Json(*handle) : Json(nullptr);
  return j;
}

ParsedToken parse_user_token(std::string_view token) {
  const std::string_view t = text::trim(token);
  // This must be checked before "tg:": otherwise "tg:id=42" would become the handle "@id=42".
  // Prefixes are matched case-sensitively here.
  if (starts_with(t, "tg:id=")) return {"telegram", std::string(t.substr(6)), std::nullopt};
  if (starts_with(t, "tg:")) return handle_token("telegram", t.substr(3));
  if (starts_with(t, "x:")) return handle_token("x", t.substr(2));
  if (starts_with(t, "w:")) return {"wallet", text::lower(t.substr(2)), std::nullopt};
  // Any other token is an anon identity. An empty token gets the external id "anon", so every
  // empty token resolves to one shared traveler.
  return {"anon", t.empty() ? std::string("anon") : std::string(t), std::nullopt};
}

Registry::Registry() : path_(registry_db_path()) {}
Registry::Registry(std::string db_path) : path_(std::move(db_path)) {}
Registry::Registry(const EnhancedConfig& cfg) {
  if (cfg.DATABASE_URL.empty()) {
    path_ = registry_db_path();
    return;
  }
  // path_ then holds the masked URL for display.
  pg_ = make_pg_registry(cfg.DATABASE_URL);
  path_ = pg_->display_url();
}

// Creating the schema under IMMEDIATE makes concurrent starters take turns on the file.
void Registry::ensure_tables() const {
  if (pg_) return pg_->ensure_tables();
  sql::Db db = open_db(path_);
  sql::Txn txn(db, "IMMEDIATE");
  db.exec(kIdentitySchema);
  txn.commit();
}

namespace {

// The caller holds the write lock (an IMMEDIATE transaction), so look-up and insert are one
// step for every other writer.
Registry::Resolved resolve_locked(sql::Db& db, const ParsedToken& token) {
  if (auto row = find_identity(db, token)) {
    return {(*row)["traveler_id"].get<std::string>(), std::move(*row)};
  }
  // A new traveler gets a fresh id and an unverified identity, plus a profile with default
  // figures.
  const std::string tid = uuid4_hex();
  db.prepare("INSERT INTO travelers (id) VALUES (?)").bind(1, tid).run();
  db.prepare(
        "INSERT INTO identities (id, traveler_id, provider, external_id, handle, verified) "
        "VALUES (?, ?, ?, ?, ?, 0)")
      .bind(1, uuid4_hex())
      .bind(2, tid)
      .bind(3, token.provider)
      .bind(4, token.external_id)
      .bind(5, token.handle)
      .run();
  ensure_profile(db, tid);
  // Built from the values just inserted rather than read back, so unlike the found row it has no
  // id or created_at.
  Json identity = Json::object();
  identity["traveler_id"] = tid;
  identity["provider"] = token.provider;
  identity["external_id"] = token.external_id;
  identity["handle"] = token.handle ? Json(*token.handle) : Json(nullptr);
  identity["verified"] = 0;
  return {tid, std::move(identity)};
}

bool traveler_exists(sql::Db& db, const std::string& tid) {
  auto st = db.prepare("SELECT 1 FROM travelers WHERE id = ?");
  st.bind(1, tid);
  return st.step();
}

// Under the caller's write lock. A destination that is gone (merged away or forgotten by a
// request that won the lock first) takes nothing: moving identities onto it would leave
// them pointing at no traveler.
bool merge_locked(sql::Db& db, const std::string& dst_tid, const std::string& src_tid) {
  // A self-merge or a missing destination changes nothing and returns false.
  if (dst_tid == src_tid || !traveler_exists(db, dst_tid)) return false;
  // The source's identities move first, so none is left pointing at the traveler deleted below.
  db.prepare("UPDATE identities SET traveler_id = ? WHERE traveler_id = ?")
      .bind(1, dst_tid)
      .bind(2, src_tid)
      .run();
  ensure_profile(db, dst_tid);

  struct Figures {
    int64_t count = 0;
    double mean = 0.0;
    std::string last_q;
  };
  auto read = [&](const std::string& tid) {
    auto st = db.prepare(
        "SELECT interactions, lucidity_avg, last_q FROM profiles WHERE traveler_id = ?");
    st.bind(1, tid);
    Figures f;
    if (st.step()) {
      f.count = st.is_null(0) ? 0 : st.int64(0);
      f.mean = st.is_null(1) ? 0.0 : st.real(1);
      f.last_q = st.text(2);
    }
    return f;
  };
  const Figures dst = read(dst_tid);
  const Figures src = read(src_tid);  // a source without a profile counts as zeros
  // The combined mean is weighted by counts. Destination 3 at 0.5 and source 1 at 0.9 give (1.5 +
  // 0.9) / 4 = 0.6. Two zero counts give 0.0 instead of dividing by zero.
  const int64_t count = dst.count + src.count;
  const double mean =
      count == 0 ? 0.0
                 : (dst.mean * static_cast<double>(dst.count) +
                    src.mean * static_cast<double>(src.count)) /
                       static_cast<double>(count);

  db.prepare(
        "UPDATE profiles SET interactions = ?, lucidity_avg = ?, last_q = ?, "
        "updated_at = CURRENT_TIMESTAMP WHERE traveler_id = ?")
      .bind(1, count)
      .bind(2, mean)
      .bind(3, dst.last_q)
      .bind(4, dst_tid)
      .run();
  db.prepare("DELETE FROM profiles WHERE traveler_id = ?").bind(1, src_tid).run();
  db.prepare("DELETE FROM travelers WHERE id = ?").bind(1, src_tid).run();
  return true;
}

void forget_locked(sql::Db& db, const std::string& tid, bool hard) {
  if (hard) {
    // Foreign keys are not enforced, so dependants go explicitly.
    db.prepare("DELETE FROM identities WHERE traveler_id = ?").bind(1, tid).run();
    db.prepare("DELETE FROM profiles WHERE traveler_id = ?").bind(1, tid).run();
    db.prepare("DELETE FROM travelers WHERE id = ?").bind(1, tid).run();
    return;
  }
  // Only a traveler that exists gets a profile back.
  db.prepare("INSERT OR IGNORE INTO profiles (traveler_id) SELECT id FROM travelers WHERE id = ?")
      .bind(1, tid)
      .run();
  db.prepare(
        "UPDATE profiles SET interactions = 0, lucidity_avg = 0.0, last_q = '', "
        "updated_at = CURRENT_TIMESTAMP WHERE traveler_id = ?")
      .bind(1, tid)
      .run();
}

}  // namespace

Registry::Resolved Registry::resolve_traveler(const ParsedToken& token) const {
  if (pg_) return pg_->resolve_traveler(token);
  sql::Db db = open_db(path_);
  // Known identities are found without taking the write lock; only creation waits for it.
  if (auto row = find_identity(db, token)) {
    return {(*row)["traveler_id"].get<std::string>(), std::move(*row)};
  }
  // The attempts are counted 1 to kCreateAttempts. Any error that is not a constraint error is
  // rethrown at once, and so is the last constraint error.
  for (int attempt = 1;; ++attempt) {
    try {
      sql::Txn txn(db, "IMMEDIATE");
      Resolved r = resolve_locked(db, token);
      txn.commit();
      return r;
    } catch (const sql::SqliteError& e) {
      if (!is_constraint(e) || attempt >= kCreateAttempts) throw;
    }
  }
}

bool Registry::merge_travelers(const std::string& dst_tid, const std::string& src_tid) const {
  // Checked before delegating, so both back ends refuse a self-merge the same way.
  if (dst_tid == src_tid) return false;
  if (pg_) return pg_->merge_travelers(dst_tid, src_tid);
  sql::Db db = open_db(path_);
  sql::Txn txn(db, "IMMEDIATE");
  const bool merged = merge_locked(db, dst_tid, src_tid);
  txn.commit();
  return merged;
}

Registry::Linked Registry::link(const ParsedToken& current, const ParsedToken& other) const {
  if (pg_) return pg_->link(current, other);
  sql::Db db = open_db(path_);
  // One write lock from the first look-up to the merge: a concurrent link of the same two
  // tokens the other way round sees either none or all of this one.
  sql::Txn txn(db, "IMMEDIATE");
  Linked out;
  // Both tokens are resolved, creating travelers when needed, inside the same transaction as the
  // merge.
  out.traveler_id = resolve_locked(db, current).traveler_id;
  const std::string other_tid = resolve_locked(db, other).traveler_id;
  out.merged = merge_locked(db, out.traveler_id, other_tid);
  // merged_from is only set when a merge actually happened.
  if (out.merged) out.merged_from = other_tid;
  txn.commit();
  return out;
}

void Registry::forget_traveler(const std::string& tid, bool hard) const {
  if (pg_) return pg_->forget_traveler(tid, hard);
  sql::Db db = open_db(path_);
  sql::Txn txn(db, "IMMEDIATE");
  forget_locked(db, tid, hard);
  txn.commit();
  // Runs after commit and only for hard forgets, so copies of the deleted rows leave the
  // write-ahead log too.
  if (hard) sql::truncate_wal(db);
}

std::string Registry::forget(const ParsedToken& token, bool hard) const {
  if (pg_) return pg_->forget(token, hard);
  sql::Db db = open_db(path_);
  sql::Txn txn(db, "IMMEDIATE");
  // Resolving creates the traveler for an unknown token, so an id is always returned.
  std::string tid = resolve_locked(db, token).traveler_id;
  forget_locked(db, tid, hard);
  txn.commit();
  if (hard) sql::truncate_wal(db);
  return tid;
}

Registry::Counts Registry::counts() const {
  if (pg_) return pg_->counts();
  sql::Db db = open_db(path_);
  auto count = [&](const char* sql) {
    auto st = db.prepare(sql);
    st.step();
    return st.int64(0);
  };
  // The three counts run as separate statements outside any transaction.
  return {count("SELECT COUNT(*) FROM travelers"), count("SELECT COUNT(*) FROM identities"),
          count("SELECT COUNT(*) FROM profiles")};
}

// Any std::exception is logged and turned into false, so the caller can carry on without the
// tables.
bool ensure_identity_tables(const Registry& registry) {
  try {
    registry.ensure_tables();
    jlog("memory.ensure_tables.ok");
    return true;
  } catch (const std::exception& e) {
    jlog("memory.ensure_tables.err", Json{{"error", e.what()}});
    return false;
  }
}

}  // namespace sg
