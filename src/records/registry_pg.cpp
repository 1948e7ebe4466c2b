// The traveler registry on PostgreSQL: the SQLite side's transactions statement for statement,
// each under the identity lock (records/pg_database.h) where the SQLite side takes the file's
// write lock, so replicas racing on one identity or one link see each other whole.
#include <atomic>
#include <type_traits>

#include "records/backends.h"
#include "records/pg_database.h"
#include "util/crypto.h"

namespace sg {

// Implements the registry's PostgreSQL store, holding the schema it creates plus the SQL helpers
// that the registry's operations run on one leased connection inside the caller's transaction.
// PgRegistry leases a connection from a shared pool for each call. Every write path goes through
// locked(), which opens a transaction, takes the identity lock and then runs the helper.
// resolve_traveler first looks the identity up without a transaction and enters the locked path
// only for an identity it did not find. The store creates its tables when it is built.
const char* const kPgIdentitySchema = R"sql(
CREATE TABLE IF NOT EXISTS travelers (
  id TEXT PRIMARY KEY,
  created_at TIMESTAMP(0) DEFAULT LOCALTIMESTAMP(0)
);
CREATE TABLE IF NOT EXISTS identities (
  id TEXT PRIMARY KEY,
  traveler_id TEXT NOT NULL REFERENCES travelers(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  external_id TEXT NOT NULL,
  handle TEXT,
  verified INTEGER DEFAULT 0,
  created_at TIMESTAMP(0) DEFAULT LOCALTIMESTAMP(0),
  UNIQUE(provider, external_id)
);
CREATE INDEX IF NOT EXISTS idx_identities_traveler ON identities(traveler_id);
CREATE TABLE IF NOT EXISTS profiles (
  traveler_id TEXT PRIMARY KEY REFERENCES travelers(id) ON DELETE CASCADE,
  tone TEXT DEFAULT '',
  language_pref TEXT DEFAULT '',
  interactions BIGINT DEFAULT 0,
  lucidity_avg DOUBLE PRECISION DEFAULT 0.0,
  last_q TEXT DEFAULT '',
  updated_at TIMESTAMP(0) DEFAULT LOCALTIMESTAMP(0)
);
)sql";

namespace {

// PostgreSQL's SQLSTATE for a unique_violation, the only error resolve_traveler retries on.
constexpr const char* kUniqueViolation = "23505";
// As on SQLite: a lost race to create an identity is retried, a bounded number of times.
constexpr int kCreateAttempts = 5;

// UNIQUE(provider, external_id) allows at most one row, so only row 0 is read; created_at is cast
// to text so the map holds a string.
std::optional<Json> find_identity(pg::Conn& c, const ParsedToken& t) {
  auto r = c.run(
      "SELECT id, traveler_id, provider, external_id, handle, verified, created_at::text "
      "AS created_at FROM identities WHERE provider = $1 AND external_id = $2",
      t.provider, t.external_id);
  if (r.rows() == 0) return std::nullopt;
  Json row = Json::object();
  for (int col = 0; col < r.columns(); ++col) row[r.column_name(col)] = records::cell_json(r, 0, col);
  return row;
}

// ON CONFLICT DO NOTHING makes repeat calls harmless and keeps an existing profile's figures.
void ensure_profile(pg::Conn& c, const std::string& tid) {
  c.run("INSERT INTO profiles (traveler_id) VALUES ($1) ON CONFLICT DO NOTHING", tid);
}

// Callers hold the identity lock. For a new identity the returned map has no id or created_at,
// unlike a found row, and the traveler and identity get two separate uuids.
Registry::Resolved resolve_locked(pg::Conn& c, const ParsedToken& token) {
  if (auto row = find_identity(c, token)) {
    return {(*row)["traveler_id"].get<std::string>(), std::move(*row)};
  }
  const std::string tid = uuid4_hex();
  c.run("INSERT INTO travelers (id) VALUES ($1)", tid);
  c.run(
      "INSERT INTO identities (id, traveler_id, provider, external_id, handle, verified) "
      "VALUES ($1, $2, $3, $4, $5, 0)",
      uuid4_hex(), tid, token.provider, token.external_id, token.handle);
  ensure_profile(c, tid);
  Json identity = Json::object();
  identity["traveler_id"] = tid;
  identity["provider"] = token.provider;
  identity["external_id"] = token.external_id;
  identity["handle"] = token.handle ? Json(*token.handle) : Json(nullptr);
  identity["verified"] = 0;
  return {tid, std::move(identity)};
}

// Both early returns come before any write. A src with no traveler row still answers true: no
// identities move, its figures read as zeros and the deletes match nothing.
bool merge_locked(pg::Conn& c, const std::string& dst_tid, const std::string& src_tid) {
  if (dst_tid == src_tid) return false;
  if (c.run("SELECT 1 FROM travelers WHERE id = $1", dst_tid).rows() == 0) return false;
  c.run("UPDATE identities SET traveler_id = $1 WHERE traveler_id = $2", dst_tid, src_tid);
  // Gives the UPDATE below a destination row to write, even for a destination that had no profile.
  ensure_profile(c, dst_tid);

  struct Figures {
    int64_t count = 0;
    double mean = 0.0;
    std::string last_q;
  };
  auto read = [&](const std::string& tid) {
    auto r = c.run("SELECT interactions, lucidity_avg, last_q FROM profiles WHERE traveler_id = $1",
                   tid);
    Figures f;
    // A missing profile reads as zero interactions, mean 0 and empty last_q.
    if (r.rows() > 0) f = {r.int64(0, 0), r.real(0, 1), r.text(0, 2)};
    return f;
  };
  // Runs update these rows without the identity lock: lock both, in one order, so that no
  // run's count lands between the reads and the write.
  c.run("SELECT 1 FROM profiles WHERE traveler_id IN ($1, $2) ORDER BY traveler_id FOR UPDATE",
        dst_tid, src_tid);
  const Figures dst = read(dst_tid);
  const Figures src = read(src_tid);
  // Weighted mean: dst 3 interactions at 0.5 and src 1 at 0.9 give 4 at (1.5 + 0.9) / 4 = 0.6; a
  // total of 0 takes 0.0 rather than dividing by zero.
  const int64_t count = dst.count + src.count;
  const double mean =
      count == 0 ? 0.0
                 : (dst.mean * static_cast<double>(dst.count) +
                    src.mean * static_cast<double>(src.count)) /
                       static_cast<double>(count);
  // last_q keeps the destination's question; the source's is dropped with its profile.
  c.run(
      "UPDATE profiles SET interactions = $1, lucidity_avg = $2, last_q = $3, "
      "updated_at = LOCALTIMESTAMP(0) WHERE traveler_id = $4",
      count, mean, dst.last_q, dst_tid);
  c.run("DELETE FROM profiles WHERE traveler_id = $1", src_tid);
  // The identities were re-pointed above, so removing the source traveler takes none of them with
  // it.
  c.run("DELETE FROM travelers WHERE id = $1", src_tid);
  return true;
}

// Hard deletes children before the traveler. Soft inserts a profile only through SELECT on
// travelers, so an unknown tid gets no row and its UPDATE matches nothing.
void forget_locked(pg::Conn& c, const std::string& tid, bool hard) {
  if (hard) {
    c.run("DELETE FROM identities WHERE traveler_id = $1", tid);
    c.run("DELETE FROM profiles WHERE traveler_id = $1", tid);
    c.run("DELETE FROM travelers WHERE id = $1", tid);
    return;
  }
  c.run(
      "INSERT INTO profiles (traveler_id) SELECT id FROM travelers WHERE id = $1 "
      "ON CONFLICT DO NOTHING",
      tid);
  c.run(
      "UPDATE profiles SET interactions = 0, lucidity_avg = 0.0, last_q = '', "
      "updated_at = LOCALTIMESTAMP(0) WHERE traveler_id = $1",
      tid);
}

class PgRegistry final : public RegistryStore {
 public:
  explicit PgRegistry(const std::string& url) : pool_(records::shared_pool(url)) {
    ensure_tables();
  }

  const std::string& display_url() const override { return pool_->display_url(); }

  // Every statement is IF NOT EXISTS; once this process has run them, the routes that call
  // this on each request spare the server the schema lock.
  void ensure_tables() const override {
    // Two threads that both see false both run the statements, which are all IF NOT EXISTS; the
    // release/acquire pair shows later callers a finished schema.
    if (ready_.load(std::memory_order_acquire)) return;
    records::ensure_pg_schema(*pool_, kPgIdentitySchema);
    ready_.store(true, std::memory_order_release);
  }

  Registry::Resolved resolve_traveler(const ParsedToken& token) const override {
    auto c = pool_->lease();
    if (auto row = find_identity(*c, token)) {
      return {(*row)["traveler_id"].get<std::string>(), std::move(*row)};
    }
    // Attempts are counted from 1, so kCreateAttempts = 5 allows four retries and rethrows a fifth
    // unique violation; any other error is rethrown at once. A retry's look-up runs under the lock
    // and can find the row the winner committed.
    for (int attempt = 1;; ++attempt) {
      try {
        pg::Txn txn(*c);
        records::lock_identities(*c);
        Registry::Resolved r = resolve_locked(*c, token);
        txn.commit();
        return r;
      } catch (const pg::PgError& e) {
        if (e.sqlstate != kUniqueViolation || attempt >= kCreateAttempts) throw;
      }
    }
  }

  bool merge_travelers(const std::string& dst, const std::string& src) const override {
    return locked([&](pg::Conn& c) { return merge_locked(c, dst, src); });
  }

  Registry::Linked link(const ParsedToken& current, const ParsedToken& other) const override {
    // One lock from the first look-up to the merge, as on SQLite.
    return locked([&](pg::Conn& c) {
      Registry::Linked out;
      // Resolving two tokens of one traveler yields equal ids, so merge_locked answers false and
      // merged_from stays empty.
      out.traveler_id = resolve_locked(c, current).traveler_id;
      const std::string other_tid = resolve_locked(c, other).traveler_id;
      out.merged = merge_locked(c, out.traveler_id, other_tid);
      if (out.merged) out.merged_from = other_tid;
      return out;
    });
  }

  void forget_traveler(const std::string& tid, bool hard) const override {
    locked([&](pg::Conn& c) {
      forget_locked(c, tid, hard);
      // locked() stores the callable's result in a variable, so a void lambda would not compile;
      // the 0 is discarded.
      return 0;
    });
  }

  std::string forget(const ParsedToken& token, bool hard) const override {
    return locked([&](pg::Conn& c) {
      // A new token is created and then forgotten in the same transaction, so a hard forget leaves
      // nothing behind.
      std::string tid = resolve_locked(c, token).traveler_id;
      forget_locked(c, tid, hard);
      return tid;
    });
  }

  // One statement with three scalar subqueries, run outside any transaction and without the
  // identity lock.
  Registry::Counts counts() const override {
    auto c = pool_->lease();
    auto r = c->run(
        "SELECT (SELECT COUNT(*) FROM travelers), (SELECT COUNT(*) FROM identities), "
        "(SELECT COUNT(*) FROM profiles)");
    return {r.int64(0, 0), r.int64(0, 1), r.int64(0, 2)};
  }

 private:
  // Runs `f` in one transaction holding the identity lock.
  template <class F>
  std::invoke_result_t<F&, pg::Conn&> locked(F&& f) const {
    auto c = pool_->lease();
    pg::Txn txn(*c);
    records::lock_identities(*c);
    auto out = f(*c);
    txn.commit();
    return out;
  }

  std::shared_ptr<pg::Pool> pool_;
  mutable std::atomic<bool> ready_{false};
};

}  // namespace

std::shared_ptr<const RegistryStore> make_pg_registry(const std::string& url) {
  return std::make_shared<PgRegistry>(url);
}

}  // namespace sg
