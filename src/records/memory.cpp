/*
 * Keeps per-traveler state in a SQLite file reached through a shared connection pool, or forwards
 * each call to a PostgreSQL store when DATABASE_URL is set. resolve_user turns a token (a UUID, an
 * x: or tg: handle, or any other text) into a traveler id and creates the travelers and profiles
 * rows on first sight. find_user applies the same rules but creates nothing. Each answered run
 * updates the profile's running mean and folds the question and symbols into user_memory through
 * memory_run and fold_run. Read-then-write steps run inside IMMEDIATE transactions.
 */
#include "records/memory.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <vector>

#include "records/backends.h"
#include "records/registry.h"
#include "records/values.h"
#include "util/crypto.h"
#include "util/regex.h"
#include "util/sqlite.h"
#include "util/sqlite_wipe.h"
#include "util/text.h"

namespace sg {

namespace {

// last_q keeps the first 500 of the cleaned question. user_memory keeps the newest 10 questions.
// One run adds at most 16 distinct symbols, and the stored favourites stop at 24.
constexpr size_t kLastQMax = 500;
constexpr size_t kLastQuestionsKept = 10;
constexpr size_t kRunSymbolsMax = 16;
constexpr size_t kFavoriteSymbolsMax = 24;

// This component's own table; the registry's three tables come from kIdentitySchema.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS user_memory (
  user_id TEXT PRIMARY KEY,
  tone TEXT,
  language_pref TEXT,
  last_questions TEXT,
  favorite_symbols TEXT,
  last_seen REAL,
  interactions INTEGER DEFAULT 0,
  lucidity_sum REAL DEFAULT 0.0,
  lucidity_avg REAL DEFAULT 0.0
);
)sql";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Under the write-ahead journal that the ledger gives the file, NORMAL sync keeps every
// commit safe from a crashed process without an fsync per commit. Freed space is zeroed: each
// run rewrites the last questions, and a forget must leave no older copy behind.
void set_up(sql::Db& db) {
  db.exec("PRAGMA synchronous=NORMAL;");
  sql::erase_freed_content(db);
}

// ensure_tables compares this count with 4. The schema pass is skipped only when this component's
// table and the registry's three tables all exist.
constexpr const char* kTablesPresent =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
    "('user_memory', 'travelers', 'identities', 'profiles')";

int64_t count_of(sql::Db& db, const char* sql) {
  auto st = db.cached(sql);
  return st->step() ? st->int64(0) : 0;
}

bool has_traveler(sql::Db& db, const std::string& tid) {
  auto st = db.cached("SELECT 1 FROM travelers WHERE id = ?");
  st->bind(1, tid);
  return st->step();
}

// INSERT OR IGNORE leaves an existing traveler or profile untouched, so callers can run this
// without checking first.
void ensure_traveler(sql::Db& db, const std::string& tid) {
  db.cached("INSERT OR IGNORE INTO travelers (id) VALUES (?)")->bind(1, tid).run();
  db.cached("INSERT OR IGNORE INTO profiles (traveler_id) VALUES (?)")->bind(1, tid).run();
}

// An empty id and a traveler with no profile row both give an empty map. resolve_user and
// set_preferences treat an empty map as the cue to create the rows.
Json read_profile(sql::Db& db, const std::string& tid) {
  if (tid.empty()) return Json::object();
  auto st = db.cached(
      "SELECT tone, language_pref, interactions, lucidity_avg, last_q, updated_at "
      "FROM profiles WHERE traveler_id = ?");
  st->bind(1, tid);
  if (!st->step()) return Json::object();
  Json p = Json::object();
  p["tone"] = st->text(0);
  p["language_pref"] = st->text(1);
  p["interactions"] = st->is_null(2) ? int64_t{0} : st->int64(2);
  p["lucidity_avg"] = st->is_null(3) ? 0.0 : st->real(3);
  p["last_q"] = st->text(4);
  // updated_at goes through column_json, so a NULL stays null instead of becoming an empty string.
  p["updated_at"] = records::column_json(*st, 5);
  return p;
}

std::vector<std::string> stored_list(const sql::Stmt& st, int c, const char* what) {
  return records::stored_list(st.opt_text(c), what);
}

using Stored = records::StoredMemory;

// A traveler's stored memory row, or nothing when it has none.
std::optional<Stored> read_stored(sql::Db& db, const std::string& tid) {
  auto st = db.cached(
      "SELECT last_questions, favorite_symbols, interactions, lucidity_sum "
      "FROM user_memory WHERE user_id = ?");
  st->bind(1, tid);
  // No row gives nullopt, which fold_run and move_user_memory read as a traveler without memory.
  // NULL counters read as zero.
  if (!st->step()) return std::nullopt;
  return Stored{stored_list(*st, 0, "last_questions"), stored_list(*st, 1, "favorite_symbols"),
                st->is_null(2) ? 0 : st->int64(2), st->is_null(3) ? 0.0 : st->real(3)};
}

void update_stored(sql::Db& db, const std::string& tid, const records::MemoryColumns& cols, double now) {
  db.cached(
        "UPDATE user_memory SET last_questions = ?, favorite_symbols = ?, interactions = ?, "
        "lucidity_sum = ?, lucidity_avg = ?, last_seen = ? WHERE user_id = ?")
      ->bind(1, cols.last_questions)
      .bind(2, cols.favorite_symbols)
      .bind(3, cols.interactions)
      .bind(4, cols.lucidity_sum)
      .bind(5, cols.lucidity_avg)
      .bind(6, now)
      .bind(7, tid)
      .run();
}

// ensure_ascii escapes non-ASCII characters, so symbols and questions are stored as plain ASCII
// JSON text.
std::string ascii_list(const std::vector<std::string>& items) {
  return json::dump(Json(items), /*ensure_ascii=*/true);
}

// Distinct symbol characters of the text, in order of first appearance, at most `max`.
std::vector<std::string> symbols_in(std::string_view text, size_t max) {
  std::vector<std::string> out;
  // next_cp moves i past one code point, so the loop walks code points rather than bytes. It stops
  // once `max` distinct symbols are found.
  for (size_t i = 0; i < text.size() && out.size() < max;) {
    char32_t cp = text::next_cp(text, i);
    if (!is_symbol_char(cp)) continue;
    std::string s;
    text::append_cp(s, cp);
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// A NULL column gives an empty list. Text that is not a JSON array throws, with `what` naming the
// column. Non-string items are kept as their JSON text, so 5 becomes "5".
std::vector<std::string> records::stored_list(const std::optional<std::string>& text,
                                              const char* what) {
  std::vector<std::string> out;
  if (!text) return out;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_array()) {
    throw std::runtime_error(std::string("stored ") + what + " is not a JSON list");
  }
  for (const auto& v : *parsed) out.push_back(v.is_string() ? v.get<std::string>() : json::dump(v));
  return out;
}

std::optional<std::pair<std::string, std::string>> records::provider_identity(
    std::string_view token) {
  // The match ignores case and allows spaces after the colon. For example, "TG: @someone" gives
  // ("telegram", "someone"). Every prefix other than x maps to telegram, and leading @ signs are
  // stripped from the trimmed rest.
  static const Regex kProvider(R"(^(x|tg):\s*(.+)$)", Regex::I);
  auto m = kProvider.match(token);
  if (!m) return std::nullopt;
  std::string provider = text::ascii_lower(m->group(1)) == "x" ? "x" : "telegram";
  std::string external(text::lstrip_chars(text::trim(m->group(2)), "@"));
  return std::make_pair(std::move(provider), std::move(external));
}

records::MemoryRun records::memory_run(std::string_view question, std::string_view answer,
                                       double score) {
  MemoryRun run;
  // The stored question is trimmed. last_q instead cleans the untrimmed question down to ASCII.
  // Symbols are taken from the question and the answer together.
  run.question = std::string(text::trim(question));
  const std::string a(text::trim(answer));
  run.symbols = symbols_in(run.question + " " + a, kRunSymbolsMax);
  run.score = score;
  run.last_q = text::prefix(ascii_clean(question), kLastQMax);
  return run;
}

records::MemoryColumns records::fold_run(const std::optional<StoredMemory>& stored,
                                         const MemoryRun& run) {
  MemoryColumns out;
  // A first run starts the row. An empty question leaves the list empty, and both the sum and the
  // average equal this run's score.
  if (!stored) {
    std::vector<std::string> questions;
    if (!run.question.empty()) questions.push_back(run.question);
    out.last_questions = ascii_list(questions);
    out.favorite_symbols = ascii_list(run.symbols);
    out.interactions = 1;
    out.lucidity_sum = run.score;
    out.lucidity_avg = run.score;
    return out;
  }
  std::vector<std::string> questions = stored->questions;
  const int64_t count = stored->interactions + 1;
  const double sum = stored->lucidity_sum + run.score;
  if (!run.question.empty()) questions.push_back(run.question);
  // This keeps the newest kLastQuestionsKept. With 10 stored plus one new question, the 11 become
  // 10 by dropping the oldest.
  if (questions.size() > kLastQuestionsKept) {
    questions.erase(questions.begin(), questions.end() - kLastQuestionsKept);
  }
  std::vector<std::string> merged;
  // Stored symbols go first, so old favourites keep their places. When the merged list passes 24,
  // the cut drops this run's additions rather than old ones.
  const std::vector<std::string>* sources[] = {&stored->symbols, &run.symbols};
  for (const auto* src : sources) {
    for (const auto& s : *src) {
      if (std::find(merged.begin(), merged.end(), s) == merged.end()) merged.push_back(s);
    }
  }
  if (merged.size() > kFavoriteSymbolsMax) merged.resize(kFavoriteSymbolsMax);
  out.last_questions = ascii_list(questions);
  out.favorite_symbols = ascii_list(merged);
  out.interactions = count;
  out.lucidity_sum = sum;
  // count is at least 1 here. For example, 3 stored runs summing 2.1 plus a score of 0.9 give 4
  // interactions and an average of 0.75.
  out.lucidity_avg = sum / static_cast<double>(count);
  return out;
}

// src's questions come first and dst's after, so when more than 10 remain, dst's are the ones
// kept. Symbols take dst's first, then src's, skipping repeats and stopping at 24.
records::MemoryColumns records::fold_memories(const StoredMemory& dst, const StoredMemory& src) {
  MemoryColumns out;
  std::vector<std::string> questions = src.questions;
  questions.insert(questions.end(), dst.questions.begin(), dst.questions.end());
  if (questions.size() > kLastQuestionsKept) {
    questions.erase(questions.begin(), questions.end() - kLastQuestionsKept);
  }
  std::vector<std::string> symbols;
  for (const auto* from : {&dst.symbols, &src.symbols}) {
    for (const auto& s : *from) {
      if (symbols.size() < kFavoriteSymbolsMax && std::find(symbols.begin(), symbols.end(), s) == symbols.end())
        symbols.push_back(s);
    }
  }
  out.last_questions = ascii_list(questions);
  out.favorite_symbols = ascii_list(symbols);
  out.interactions = dst.interactions + src.interactions;
  out.lucidity_sum = dst.lucidity_sum + src.lucidity_sum;
  // When both sides have zero interactions, the average is 0.0 rather than a division by zero.
  out.lucidity_avg = out.interactions == 0 ? 0.0 : out.lucidity_sum / static_cast<double>(out.interactions);
  return out;
}

std::string ascii_clean(std::string_view text) {
  // NFKC folds compatibility forms first. The listed dashes, curly quotes and no-break space then
  // become ASCII, and every other non-ASCII code point is dropped. For example, "café – ok" gives
  // "caf - ok".
  const std::string norm = text::nfkc(text);
  std::string out;
  out.reserve(norm.size());
  for (size_t i = 0; i < norm.size();) {
    const char32_t cp = text::next_cp(norm, i);
    switch (cp) {
      case U'\u2013': case U'\u2014': out += '-'; break;
      case U'\u2018': case U'\u2019': out += '\''; break;
      case U'\u201C': case U'\u201D': out += '"'; break;
      case U'\u00A0': out += ' '; break;
      default:
        if (cp < 0x80) out += static_cast<char>(cp);
    }
  }
  return out;
}

// Both ranges include their bounds. symbols_in keeps only code points that fall in them.
bool is_symbol_char(char32_t cp) {
  return (cp >= 0x1F300 && cp <= 0x1FAFF) || (cp >= 0x2600 && cp <= 0x27BF);
}

// An optional urn: prefix, then an optional uuid: prefix, then surrounding braces are removed.
// Hyphens are skipped wherever they sit, and exactly 32 hex digits are required.
// "{123e4567-e89b-12d3-a456-426614174000}" passes, while 31 digits fail.
bool is_uuid_token(std::string_view token) {
  std::string_view s = token;
  if (starts_with(s, "urn:")) s.remove_prefix(4);
  if (starts_with(s, "uuid:")) s.remove_prefix(5);
  s = text::strip_chars(s, "{}");
  size_t digits = 0;
  for (char c : s) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    ++digits;
  }
  return digits == 32;
}

// The default constructor always opens the SQLite file at main_db_path(), whatever DATABASE_URL
// holds.
Memory::Memory() : Memory(main_db_path()) {}
Memory::Memory(const EnhancedConfig& cfg) {
  if (cfg.DATABASE_URL.empty()) {
    path_ = main_db_path();
    init_sqlite();
    return;
  }
  // With DATABASE_URL set, store_ stays unset, and each operation below forwards to pg_ before it
  // leases a connection. path_ holds the store's display URL.
  pg_ = make_pg_memory(cfg.DATABASE_URL);
  path_ = pg_->display_url();
}

// The pool and whether the tables are known to be in place, shared by copies. Every lease
// that finds no idle connection opens a new one, so a file that could not be opened is simply
// tried again at the next operation.
struct Memory::Store {
  explicit Store(const std::string& path)
      : pool(path, [this](sql::Db& db) {
          set_up(db);
          if (!tables_ready.load(std::memory_order_acquire)) ensure_tables(db);
        }) {}

  void ensure_tables(sql::Db& db) {
    // Every statement is IF NOT EXISTS, so when all four tables are there running them
    // changes nothing; skipping them spares the write lock.
    if (count_of(db, kTablesPresent) != 4) {
      // IMMEDIATE takes the write lock at once, so two connections that create tables together run
      // one after the other.
      sql::Txn txn(db, "IMMEDIATE");
      db.exec(kSchema);
      db.exec(kIdentitySchema);
      txn.commit();
    }
    // The flag is set only after the count check or the commit succeeds. If either throws, it
    // stays false, and the next new connection tries again.
    tables_ready.store(true, std::memory_order_release);
  }

  std::atomic<bool> tables_ready{false};
  sql::Pool pool;
};

Memory::Memory(std::string db_path) : path_(std::move(db_path)) { init_sqlite(); }

void Memory::init_sqlite() {
  store_ = std::make_shared<Store>(path_);
  // Open the first connection (and create the tables) now, when the file allows it; a failure
  // waits for the first operation, which reports it to its caller.
  try {
    (void)connection();
  } catch (const sql::SqliteError&) {
  }
}

sql::Pool::Lease Memory::connection() const { return store_->pool.lease(); }

Memory::User Memory::resolve_user(std::string_view raw_token) const {
  if (pg_) return pg_->resolve_user(raw_token);
  const std::string token(text::trim(raw_token));

  // A UUID token is itself the traveler id. Its traveler and profile rows are created on first
  // sight, and the profile is read again after the commit.
  if (is_uuid_token(token)) {
    try {
      auto lease = connection();
      sql::Db& db = *lease;
      Json profile = read_profile(db, token);
      if (profile.empty()) {
        sql::Txn txn(db, "IMMEDIATE");
        ensure_traveler(db, token);
        txn.commit();
        profile = read_profile(db, token);
      }
      return {token, std::move(profile)};
    } catch (const std::exception&) {
      // A UUID token that cannot be stored as one is treated like any other token below.
    }
  }

  auto lease = connection();
  sql::Db& db = *lease;
  if (auto identity = records::provider_identity(token)) {
    const auto& [provider, external] = *identity;
    // The same lookup runs once without a lock and once under the write lock.
    auto find = [&]() -> std::optional<std::string> {
      auto st = db.cached(
          "SELECT traveler_id FROM identities WHERE provider = ? AND external_id = ?");
      st->bind(1, provider).bind(2, external);
      if (!st->step()) return std::nullopt;
      return st->text(0);
    };
    if (auto tid = find()) return {*tid, read_profile(db, *tid)};
    // Look again under the write lock, so that callers racing on a new identity share it.
    sql::Txn txn(db, "IMMEDIATE");
    if (auto tid = find()) {
      txn.commit();
      return {*tid, read_profile(db, *tid)};
    }
    // The new traveler and its identity row each get a fresh random id. handle starts as the
    // external id, and the identity is stored as verified.
    const std::string tid = uuid4();
    db.cached("INSERT OR IGNORE INTO travelers (id) VALUES (?)")->bind(1, tid).run();
    db.cached(
          "INSERT OR IGNORE INTO identities "
          "(id, traveler_id, provider, external_id, handle, verified) VALUES (?, ?, ?, ?, ?, 1)")
        ->bind(1, uuid4())
        .bind(2, tid)
        .bind(3, provider)
        .bind(4, external)
        .bind(5, external)
        .run();
    db.cached("INSERT OR IGNORE INTO profiles (traveler_id) VALUES (?)")->bind(1, tid).run();
    txn.commit();
    return {tid, read_profile(db, tid)};
  }

  // Any other token is itself the traveler id. An empty token gets a fresh random id, so each
  // empty call creates a new traveler. Rows are created when either the profile or the traveler
  // row is missing.
  const std::string tid = token.empty() ? uuid4() : token;
  Json profile = read_profile(db, tid);
  if (profile.empty() || !has_traveler(db, tid)) {
    sql::Txn txn(db, "IMMEDIATE");
    ensure_traveler(db, tid);
    txn.commit();
    profile = read_profile(db, tid);
  }
  return {tid, std::move(profile)};
}

std::optional<Memory::Found> Memory::find_user(std::string_view raw_token) const {
  if (pg_) return pg_->find_user(raw_token);
  const std::string token(text::trim(raw_token));
  if (token.empty()) return std::nullopt;
  auto lease = connection();
  sql::Db& db = *lease;
  // The rules of resolve_user, in its order.
  if (!is_uuid_token(token)) {
    if (auto identity = records::provider_identity(token)) {
      auto st = db.cached("SELECT traveler_id FROM identities WHERE provider = ? AND external_id = ?");
      st->bind(1, identity->first).bind(2, identity->second);
      if (!st->step()) return std::nullopt;
      return Found{st->text(0), true};
    }
  }
  // UUIDs and plain tokens come back as given, with a flag telling whether a traveler row exists.
  // A provider handle that has no identity gives nothing.
  return Found{token, has_traveler(db, token)};
}

bool Memory::forget_user_memory(std::string_view tid) const {
  if (pg_) return pg_->forget_user_memory(std::string(tid));
  auto lease = connection();
  sql::Db& db = *lease;
  db.cached("DELETE FROM user_memory WHERE user_id = ?")->bind(1, tid).run();
  // The write-ahead log is truncated only when a row was actually deleted.
  const bool found = db.changes() > 0;
  if (found) sql::truncate_wal(db);
  return found;
}

void Memory::forget_traveler(std::string_view tid) const {
  if (pg_) return pg_->forget_traveler(std::string(tid));
  auto lease = connection();
  sql::Db& db = *lease;
  // All four deletes commit together, with dependent rows removed before the travelers row. The
  // log is truncated after the commit.
  sql::Txn txn(db, "IMMEDIATE");
  // Foreign keys are not enforced, so dependants go explicitly.
  for (const char* sql : {"DELETE FROM user_memory WHERE user_id = ?",
                          "DELETE FROM identities WHERE traveler_id = ?",
                          "DELETE FROM profiles WHERE traveler_id = ?",
                          "DELETE FROM travelers WHERE id = ?"}) {
    db.cached(sql)->bind(1, tid).run();
  }
  txn.commit();
  sql::truncate_wal(db);
}

void Memory::move_user_memory(std::string_view from_view, std::string_view to_view) const {
  // With equal ids, folding and then deleting `from` would remove the merged row, so equal ids
  // return before any store is touched.
  if (from_view == to_view) return;
  if (pg_) return pg_->move_user_memory(std::string(from_view), std::string(to_view));
  const std::string from(from_view), to(to_view);
  auto lease = connection();
  sql::Db& db = *lease;
  sql::Txn txn(db, "IMMEDIATE");
  const std::optional<Stored> src = read_stored(db, from);
  // A source with no memory row leaves nothing to move.
  if (!src) return;
  if (const std::optional<Stored> dst = read_stored(db, to)) {
    // When both rows exist, the fold is written to `to` with last_seen set to now, and `from`'s
    // row is deleted. Otherwise the row is just renamed, keeping its last_seen and preferences.
    update_stored(db, to, records::fold_memories(*dst, *src), records::now_seconds());
    db.cached("DELETE FROM user_memory WHERE user_id = ?")->bind(1, from).run();
  } else {
    db.cached("UPDATE user_memory SET user_id = ? WHERE user_id = ?")->bind(1, to).bind(2, from).run();
  }
  txn.commit();
}

Json Memory::get_profile(std::string_view tid) const {
  if (tid.empty()) return Json::object();
  if (pg_) return pg_->get_profile(std::string(tid));
  auto lease = connection();
  sql::Db& db = *lease;
  return read_profile(db, std::string(tid));
}

void Memory::set_preferences(std::string_view tid_view, std::optional<std::string> tone,
                             std::optional<std::string> language_pref) const {
  if (pg_) return pg_->set_preferences(std::string(tid_view), tone, language_pref);
  const std::string tid(tid_view);
  auto lease = connection();
  sql::Db& db = *lease;
  // An empty id skips the profile step but still reaches the user_memory step below.
  if (!tid.empty()) {
    sql::Txn txn(db, "IMMEDIATE");
    ensure_traveler(db, tid);
    if (tone || language_pref) {
      // COALESCE keeps the stored value of an omitted preference.
      db.cached(
            "UPDATE profiles SET tone = COALESCE(?, tone), "
            "language_pref = COALESCE(?, language_pref), updated_at = CURRENT_TIMESTAMP "
            "WHERE traveler_id = ?")
          ->bind(1, tone)
          .bind(2, language_pref)
          .bind(3, tid)
          .run();
    }
    txn.commit();
  }

  // This is a separate transaction: the user_memory row is checked and written under one write
  // lock. A new row stores an omitted preference as an empty string.
  sql::Txn txn(db, "IMMEDIATE");
  const double now = records::now_seconds();
  bool exists = false;
  {
    auto st = db.cached("SELECT 1 FROM user_memory WHERE user_id = ?");
    st->bind(1, tid);
    exists = st->step();
  }
  if (!exists) {
    db.cached(
          "INSERT INTO user_memory (user_id, tone, language_pref, last_questions, "
          "favorite_symbols, last_seen, interactions, lucidity_sum, lucidity_avg) "
          "VALUES (?, ?, ?, '[]', '[]', ?, 0, 0.0, 0.0)")
        ->bind(1, tid)
        .bind(2, tone.value_or(""))
        .bind(3, language_pref.value_or(""))
        .bind(4, now)
        .run();
  } else {
    db.cached(
          "UPDATE user_memory SET tone = COALESCE(?, tone), "
          "language_pref = COALESCE(?, language_pref), last_seen = ? WHERE user_id = ?")
        ->bind(1, tone)
        .bind(2, language_pref)
        .bind(3, now)
        .bind(4, tid)
        .run();
  }
  txn.commit();
}

void Memory::update_after_run(std::string_view tid_view, std::string_view question,
                              std::string_view answer, double score) const {
  if (pg_) return pg_->update_after_run(std::string(tid_view), question, answer, score);
  const std::string tid(tid_view);
  // memory_run is text work only, and it runs before a connection is leased.
  const records::MemoryRun run = records::memory_run(question, answer, score);
  auto lease = connection();
  sql::Db& db = *lease;

  // Each read happens under the same write lock as its write, so concurrent runs of one
  // traveler add up instead of overwriting each other.
  {
    sql::Txn txn(db, "IMMEDIATE");
    int64_t old_count = 0;
    double old_mean = 0.0;
    {
      auto st =
          db.cached("SELECT interactions, lucidity_avg FROM profiles WHERE traveler_id = ?");
      st->bind(1, tid);
      if (st->step()) {
        old_count = st->is_null(0) ? 0 : st->int64(0);
        old_mean = st->is_null(1) ? 0.0 : st->real(1);
      }
    }
    // The running mean uses the stored average. With 3 earlier runs at 0.5 and a score of 0.9,
    // count is 4 and mean is (1.5 + 0.9) / 4 = 0.6. A missing profile reads as 0 runs.
    const int64_t count = old_count + 1;
    const double mean =
        (old_mean * static_cast<double>(count - 1) + score) / static_cast<double>(count);
    // Without a profile row this changes nothing, by design: profiles are made on resolve.
    db.cached(
          "UPDATE profiles SET interactions = ?, lucidity_avg = ?, last_q = ?, "
          "updated_at = CURRENT_TIMESTAMP WHERE traveler_id = ?")
        ->bind(1, count)
        .bind(2, mean)
        .bind(3, run.last_q)
        .bind(4, tid)
        .run();
    txn.commit();
  }

  const double now = records::now_seconds();

  // This transaction is separate from the profile's. profiles.interactions and
  // user_memory.interactions are two counters, and they can differ, since this one still counts
  // runs for a traveler with no profile row.
  sql::Txn txn(db, "IMMEDIATE");
  const std::optional<Stored> stored = read_stored(db, tid);
  const records::MemoryColumns cols = records::fold_run(stored, run);
  if (!stored) {
    // A first run inserts the row with empty preferences and the counters from fold_run.
    db.cached(
          "INSERT INTO user_memory (user_id, tone, language_pref, last_questions, "
          "favorite_symbols, last_seen, interactions, lucidity_sum, lucidity_avg) "
          "VALUES (?, '', '', ?, ?, ?, ?, ?, ?)")
        ->bind(1, tid)
        .bind(2, cols.last_questions)
        .bind(3, cols.favorite_symbols)
        .bind(4, now)
        .bind(5, cols.interactions)
        .bind(6, cols.lucidity_sum)
        .bind(7, cols.lucidity_avg)
        .run();
  } else {
    update_stored(db, tid, cols, now);
  }
  txn.commit();
}

}  // namespace sg
