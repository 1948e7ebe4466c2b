#include "records/pg_database.h"

#include "core/settings.h"

namespace sg::records {

namespace {

// Key of the transaction-level advisory lock of identity writes (a number of our own, apart
// from pg::ensure_schema's).
constexpr int64_t kIdentityLock = 0x5347'0002;

constexpr const char* kSettingName = "DATABASE_URL";

}  // namespace

std::shared_ptr<pg::Pool> shared_pool(const std::string& url) {
  if (!pg::is_pg_url(url)) {
    // Not echoed: a value that is not a URL cannot be masked.
    throw StartError(std::string(kSettingName) + " must be a postgresql:// URL");
  }
  try {
    return pg::shared_pool(url);
  } catch (const pg::PgError& e) {
    throw StartError(std::string(kSettingName) + ": " + e.what());
  }
}

void ensure_pg_schema(pg::Pool& pool, const char* schema) { pg::ensure_schema(pool, schema); }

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
