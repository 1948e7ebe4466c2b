#include "records/pg_database.h"

#include <map>
#include <mutex>

#include "core/settings.h"

namespace sg::records {

namespace {

// Keys of the transaction-level advisory locks (any two numbers of our own).
constexpr int64_t kSchemaLock = 0x5347'0001;
constexpr int64_t kIdentityLock = 0x5347'0002;

constexpr const char* kSettingName = "DATABASE_URL";

void set_up(pg::Conn& c) {
  // Timestamps the tables fill in themselves read as UTC, like SQLite's CURRENT_TIMESTAMP.
  c.exec("SET TIME ZONE 'UTC'");
}

}  // namespace

std::shared_ptr<pg::Pool> shared_pool(const std::string& url) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<pg::Pool>> pools;
  std::lock_guard lk(mu);
  if (auto p = pools[url].lock()) return p;
  if (!pg::is_pg_url(url)) {
    throw StartError(std::string(kSettingName) + " must be a postgresql:// URL, got '" +
                     pg::mask_url(url) + "'");
  }
  auto pool = std::make_shared<pg::Pool>(url, set_up);
  try {
    (void)pool->lease();
  } catch (const pg::PgError& e) {
    throw StartError(std::string(kSettingName) + ": " + e.what());
  }
  pools[url] = pool;
  return pool;
}

void ensure_pg_schema(pg::Pool& pool, const char* schema) {
  auto c = pool.lease();
  pg::Txn txn(*c);
  c->run("SELECT pg_advisory_xact_lock($1)", kSchemaLock);
  c->exec(schema);
  txn.commit();
}

void lock_identities(pg::Conn& c) { c.run("SELECT pg_advisory_xact_lock($1)", kIdentityLock); }

Json cell_json(const pg::Result& r, int row, int col) {
  if (r.is_null(row, col)) return nullptr;
  switch (r.kind(col)) {
    case 'i': return r.int64(row, col);
    case 'f': return r.real(row, col);
    default: return r.text(row, col);
  }
}

}  // namespace sg::records
