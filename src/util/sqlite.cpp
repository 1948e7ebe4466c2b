/*
 * Wraps SQLite connections, statements, a connection pool and transactions, turning each failing
 * return code into a thrown SqliteError. A Db owns the connection and a map from SQL text to
 * prepared Stmt; cached() hands out CachedStmt handles that rewind the statement when they go, and
 * Txn runs BEGIN, COMMIT and ROLLBACK through that cache. Pool hands connections out as Leases
 * whose destructor returns the Db through give_back.
 */
#include "util/sqlite.h"

#include <sqlite3.h>

namespace sg::sql {

// SQLITE_ROW and SQLITE_DONE are success results of stepping, so only other codes throw; without a
// connection the message is SQLite's generic text for the code.
static void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
    throw SqliteError(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

Db::Db(const std::string& path, int busy_timeout_ms) : path_(path) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  // sqlite3_open_v2 can return a handle even when it fails, so the message is read from it before
  // it is closed and nulled, leaving the destructor nothing to close.
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteError(rc, msg);
  }
  sqlite3_busy_timeout(db_, busy_timeout_ms);
}

Db::~Db() {
  // Cached statements are finalized before the connection closes.
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
}

Db::Db(Db&& o) noexcept : db_(o.db_), path_(std::move(o.path_)), cache_(std::move(o.cache_)) {
  o.db_ = nullptr;
}

void Db::exec(std::string_view sql) {
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw SqliteError(rc, msg);
  }
}

Stmt Db::prepare(std::string_view sql) { return Stmt(db_, sql); }

CachedStmt Db::cached(std::string_view sql) {
  // SqlHash with std::equal_to<> allows look-up by string_view, so a std::string is built only
  // when the statement is new.
  auto it = cache_.find(sql);
  // The Stmt sits behind a unique_ptr so its address survives rehashing, which the raw pointer
  // inside CachedStmt depends on.
  if (it == cache_.end()) it = cache_.emplace(std::string(sql), std::make_unique<Stmt>(db_, sql)).first;
  return CachedStmt(*it->second);
}

// Rewinding here ends any read left open and drops the bindings, so the next cached() user starts
// clean.
CachedStmt::~CachedStmt() { st_->reset(); }

Pool::Pool(std::string path, Setup setup, size_t max_idle)
    : path_(std::move(path)), setup_(std::move(setup)), max_idle_(max_idle) {}

Pool::Lease Pool::lease() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(db));
    }
  }
  // Opening and setup run outside the lock, so concurrent leases do not wait on each other; if
  // setup throws, the new connection is closed as the unique_ptr goes.
  auto db = std::make_unique<Db>(path_);
  if (setup_) setup_(*db);
  return Lease(*this, std::move(db));
}

void Pool::give_back(std::unique_ptr<Db> db) {
  // A connection left inside a transaction (a failure between BEGIN and the rollback) is not
  // reused: the next user would inherit it.
  if (!sqlite3_get_autocommit(db->raw())) return;
  std::lock_guard lock(mu_);
  // With the idle list full the connection is dropped here, which closes it.
  if (idle_.size() < max_idle_) idle_.push_back(std::move(db));
}

Pool::Lease::~Lease() {
  if (db_) pool_->give_back(std::move(db_));
}

int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Db::changes() const { return sqlite3_changes(db_); }

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr);
  check(db, rc);
}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }

Stmt& Stmt::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may go away right after binding.
  check(db_, sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Stmt& Stmt::bind(int i, int64_t v) {
  check(db_, sqlite3_bind_int64(st_, i, v));
  return *this;
}
Stmt& Stmt::bind(int i, double v) {
  check(db_, sqlite3_bind_double(st_, i, v));
  return *this;
}
Stmt& Stmt::bind_null(int i) {
  check(db_, sqlite3_bind_null(st_, i));
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw SqliteError(rc, sqlite3_errmsg(db_));
}

void Stmt::run() {
  while (step()) {
  }
}

void Stmt::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

int Stmt::column_count() const { return sqlite3_column_count(st_); }
bool Stmt::is_null(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
int Stmt::type(int c) const { return sqlite3_column_type(st_, c); }

std::string Stmt::text(int c) const {
  const unsigned char* p = sqlite3_column_text(st_, c);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, c));
}

std::string_view Stmt::text_view(int c) const {
  const unsigned char* p = sqlite3_column_text(st_, c);
  if (!p) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, c))};
}

std::optional<std::string> Stmt::opt_text(int c) const {
  if (is_null(c)) return std::nullopt;
  return text(c);
}

int64_t Stmt::int64(int c) const { return sqlite3_column_int64(st_, c); }
double Stmt::real(int c) const { return sqlite3_column_double(st_, c); }
std::string Stmt::column_name(int c) const {
  const char* n = sqlite3_column_name(st_, c);
  return n ? n : "";
}

// The three statements are prepared once per connection: a loader makes one transaction per
// document, and parsing them each time cost more than the look-up inside.
Txn::Txn(Db& db, std::string_view mode) : db_(db) {
  db_.cached("BEGIN " + std::string(mode))->run();
}

Txn::~Txn() {
  // done_ is set only after COMMIT succeeds, so a COMMIT that throws still leads to a rollback
  // attempt here.
  if (!done_) {
    try {
      db_.cached("ROLLBACK")->run();
    } catch (...) {
      // The transaction may already be gone (an error that rolled it back).
    }
  }
}

void Txn::commit() {
  db_.cached("COMMIT")->run();
  done_ = true;
}

}  // namespace sg::sql
