// Traveler memory on PostgreSQL. Creating travelers and identities holds the identity lock
// (records/pg_database.h), as the SQLite side holds the file's write lock; a run's figures
// are added by one UPDATE each (the row lock orders concurrent runs) and the user memory row is
// read FOR UPDATE before it is rewritten, so concurrent runs from any replica all count.
#include "records/backends.h"
#include "records/pg_database.h"
#include "records/values.h"
#include "util/crypto.h"
#include "util/text.h"

namespace sg {

namespace {

constexpr const char* kUserMemorySchema = R"sql(
CREATE TABLE IF NOT EXISTS user_memory (
  user_id TEXT PRIMARY KEY,
  tone TEXT,
  language_pref TEXT,
  last_questions TEXT,
  favorite_symbols TEXT,
  last_seen DOUBLE PRECISION,
  interactions BIGINT DEFAULT 0,
  lucidity_sum DOUBLE PRECISION DEFAULT 0.0,
  lucidity_avg DOUBLE PRECISION DEFAULT 0.0
);
)sql";

// The profile, or {} without one; `traveler_known` (when given) tells whether the traveler's
// own row is there, read in the same round trip.
Json read_profile(pg::Conn& c, const std::string& tid, bool* traveler_known = nullptr) {
  if (tid.empty()) return Json::object();
  auto r = c.run(
      "SELECT tone, language_pref, interactions, lucidity_avg, last_q, updated_at::text, "
      "EXISTS (SELECT 1 FROM travelers WHERE id = $1) FROM profiles WHERE traveler_id = $1",
      tid);
  if (r.rows() == 0) return Json::object();
  if (traveler_known) *traveler_known = r.text(0, 6) == "t";
  Json p = Json::object();
  p["tone"] = r.text(0, 0);
  p["language_pref"] = r.text(0, 1);
  p["interactions"] = r.int64(0, 2);
  p["lucidity_avg"] = r.real(0, 3);
  p["last_q"] = r.text(0, 4);
  p["updated_at"] = records::cell_json(r, 0, 5);
  return p;
}

// Under the identity lock.
void ensure_traveler(pg::Conn& c, const std::string& tid) {
  c.run("INSERT INTO travelers (id) VALUES ($1) ON CONFLICT DO NOTHING", tid);
  c.run("INSERT INTO profiles (traveler_id) VALUES ($1) ON CONFLICT DO NOTHING", tid);
}

// Ends a transaction a failure left open; a connection that cannot is closed by its lease.
void rollback(pg::Conn& c) {
  if (!c.usable() || !c.in_transaction()) return;
  try {
    c.exec("ROLLBACK");
  } catch (const pg::PgError&) {
  }
}

class PgMemory final : public MemoryStore {
 public:
  explicit PgMemory(const std::string& url) : pool_(records::shared_pool(url)) {
    records::ensure_pg_schema(*pool_, kUserMemorySchema);
    records::ensure_pg_schema(*pool_, kPgIdentitySchema);
  }

  const std::string& display_url() const override { return pool_->display_url(); }

  Memory::User resolve_user(std::string_view raw_token) const override {
    const std::string token(text::trim(raw_token));
    auto c = pool_->lease();

    if (is_uuid_token(token)) {
      Json profile = read_profile(*c, token);
      if (profile.empty()) {
        locked(*c, [&] { ensure_traveler(*c, token); });
        profile = read_profile(*c, token);
      }
      return {token, std::move(profile)};
    }

    if (auto identity = records::provider_identity(token)) {
      const auto& [provider, external] = *identity;
      auto find = [&]() -> std::optional<std::string> {
        auto r = c->run(
            "SELECT traveler_id FROM identities WHERE provider = $1 AND external_id = $2",
            provider, external);
        if (r.rows() == 0) return std::nullopt;
        return r.text(0, 0);
      };
      if (auto tid = find()) return {*tid, read_profile(*c, *tid)};
      // Look again under the lock, so that callers racing on a new identity share it.
      std::string tid;
      locked(*c, [&] {
        if (auto found = find()) {
          tid = *found;
          return;
        }
        tid = uuid4();
        c->run("INSERT INTO travelers (id) VALUES ($1) ON CONFLICT DO NOTHING", tid);
        c->run(
            "INSERT INTO identities (id, traveler_id, provider, external_id, handle, verified) "
            "VALUES ($1, $2, $3, $4, $5, 1) ON CONFLICT DO NOTHING",
            uuid4(), tid, provider, external, external);
        c->run("INSERT INTO profiles (traveler_id) VALUES ($1) ON CONFLICT DO NOTHING", tid);
      });
      return {tid, read_profile(*c, tid)};
    }

    const std::string tid = token.empty() ? uuid4() : token;
    bool known = false;
    Json profile = read_profile(*c, tid, &known);
    if (profile.empty() || !known) {
      locked(*c, [&] { ensure_traveler(*c, tid); });
      profile = read_profile(*c, tid);
    }
    return {tid, std::move(profile)};
  }

  std::optional<Memory::Found> find_user(std::string_view raw_token) const override {
    const std::string token(text::trim(raw_token));
    if (token.empty()) return std::nullopt;
    auto c = pool_->lease();
    if (!is_uuid_token(token)) {
      if (auto identity = records::provider_identity(token)) {
        auto r = c->run(
            "SELECT traveler_id FROM identities WHERE provider = $1 AND external_id = $2",
            identity->first, identity->second);
        if (r.rows() == 0) return std::nullopt;
        return Memory::Found{r.text(0, 0), true};
      }
    }
    const bool known = c->run("SELECT 1 FROM travelers WHERE id = $1", token).rows() > 0;
    return Memory::Found{token, known};
  }

  bool forget_user_memory(const std::string& tid) const override {
    auto c = pool_->lease();
    return c->run("DELETE FROM user_memory WHERE user_id = $1", tid).affected() > 0;
  }

  void forget_traveler(const std::string& tid) const override {
    auto c = pool_->lease();
    locked(*c, [&] {
      c->run("DELETE FROM user_memory WHERE user_id = $1", tid);
      c->run("DELETE FROM identities WHERE traveler_id = $1", tid);
      c->run("DELETE FROM profiles WHERE traveler_id = $1", tid);
      c->run("DELETE FROM travelers WHERE id = $1", tid);
    });
  }

  void move_user_memory(const std::string& from, const std::string& to) const override {
    auto c = pool_->lease();
    pg::Txn txn(*c);
    // Both rows locked in one order, as concurrent runs lock them one at a time.
    auto r = c->run(
        "SELECT user_id, last_questions, favorite_symbols, interactions, lucidity_sum "
        "FROM user_memory WHERE user_id IN ($1, $2) ORDER BY user_id FOR UPDATE",
        from, to);
    std::optional<records::StoredMemory> src, dst;
    for (int i = 0; i < r.rows(); ++i) {
      records::StoredMemory m{records::stored_list(r.opt_text(i, 1), "last_questions"),
                              records::stored_list(r.opt_text(i, 2), "favorite_symbols"),
                              r.int64(i, 3), r.real(i, 4)};
      (r.text(i, 0) == from ? src : dst) = std::move(m);
    }
    if (!src) return;
    if (dst) {
      const records::MemoryColumns cols = records::fold_memories(*dst, *src);
      c->run(
          "UPDATE user_memory SET last_questions = $1, favorite_symbols = $2, interactions = $3, "
          "lucidity_sum = $4, lucidity_avg = $5, last_seen = $6 WHERE user_id = $7",
          cols.last_questions, cols.favorite_symbols, cols.interactions, cols.lucidity_sum,
          cols.lucidity_avg, records::now_seconds(), to);
      c->run("DELETE FROM user_memory WHERE user_id = $1", from);
    } else {
      c->run("UPDATE user_memory SET user_id = $1 WHERE user_id = $2", to, from);
    }
    txn.commit();
  }

  Json get_profile(const std::string& tid) const override {
    auto c = pool_->lease();
    return read_profile(*c, tid);
  }

  void set_preferences(const std::string& tid, const std::optional<std::string>& tone,
                       const std::optional<std::string>& language_pref) const override {
    auto c = pool_->lease();
    if (!tid.empty()) {
      locked(*c, [&] {
        ensure_traveler(*c, tid);
        if (tone || language_pref) {
          // COALESCE keeps the stored value of an omitted preference.
          c->run(
              "UPDATE profiles SET tone = COALESCE($1::text, tone), "
              "language_pref = COALESCE($2::text, language_pref), "
              "updated_at = LOCALTIMESTAMP(0) WHERE traveler_id = $3",
              tone, language_pref, tid);
        }
      });
    }
    c->run(
        "INSERT INTO user_memory (user_id, tone, language_pref, last_questions, "
        "favorite_symbols, last_seen, interactions, lucidity_sum, lucidity_avg) "
        "VALUES ($1, COALESCE($2::text, ''), COALESCE($3::text, ''), '[]', '[]', $4, 0, 0.0, 0.0) "
        "ON CONFLICT (user_id) DO UPDATE SET tone = COALESCE($2::text, user_memory.tone), "
        "language_pref = COALESCE($3::text, user_memory.language_pref), last_seen = $4",
        tid, tone, language_pref, records::now_seconds());
  }

  void update_after_run(const std::string& tid, std::string_view question,
                        std::string_view answer, double score) const override {
    const records::MemoryRun run = records::memory_run(question, answer, score);
    const double now = records::now_seconds();
    auto c = pool_->lease();
    // One transaction where the SQLite side commits twice (each commit here waits for the log
    // to reach the disk, and the run's two rows belong together anyway), in two round trips.
    try {
      // Without a profile row the first UPDATE changes nothing, by design: profiles are made
      // on resolve. Its right-hand sides read the row as it was: the SQLite side's arithmetic.
      // The INSERT makes a first user memory row unless one is there; either way the row lock
      // of the SELECT orders concurrent runs. An empty row folds a run exactly as no row does.
      auto read = c->batch({
          {"BEGIN", {}},
          {"UPDATE profiles SET interactions = COALESCE(interactions, 0) + 1, "
           "lucidity_avg = (COALESCE(lucidity_avg, 0.0) * COALESCE(interactions, 0) + $1) "
           "/ (COALESCE(interactions, 0) + 1), last_q = $2, updated_at = LOCALTIMESTAMP(0) "
           "WHERE traveler_id = $3",
           {pg::param(run.score), pg::param(run.last_q), pg::param(tid)}},
          {"INSERT INTO user_memory (user_id, tone, language_pref, last_questions, "
           "favorite_symbols, last_seen, interactions, lucidity_sum, lucidity_avg) "
           "VALUES ($1, '', '', NULL, NULL, $2, 0, 0.0, 0.0) ON CONFLICT (user_id) DO NOTHING",
           {pg::param(tid), pg::param(now)}},
          {"SELECT last_questions, favorite_symbols, interactions, lucidity_sum "
           "FROM user_memory WHERE user_id = $1 FOR UPDATE",
           {pg::param(tid)}},
      });
      const pg::Result& r = read[3];
      std::optional<records::StoredMemory> stored;
      if (r.rows() > 0) {
        stored = records::StoredMemory{records::stored_list(r.opt_text(0, 0), "last_questions"),
                                       records::stored_list(r.opt_text(0, 1), "favorite_symbols"),
                                       r.int64(0, 2), r.real(0, 3)};
      }
      const records::MemoryColumns cols = records::fold_run(stored, run);
      c->batch({
          {"UPDATE user_memory SET last_questions = $1, favorite_symbols = $2, "
           "interactions = $3, lucidity_sum = $4, lucidity_avg = $5, last_seen = $6 "
           "WHERE user_id = $7",
           {pg::param(cols.last_questions), pg::param(cols.favorite_symbols),
            pg::param(cols.interactions), pg::param(cols.lucidity_sum),
            pg::param(cols.lucidity_avg), pg::param(now), pg::param(tid)}},
          {"COMMIT", {}},
      });
    } catch (...) {
      rollback(*c);
      throw;
    }
  }

 private:
  template <class F>
  void locked(pg::Conn& c, F&& f) const {
    pg::Txn txn(c);
    records::lock_identities(c);
    f();
    txn.commit();
  }

  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace

std::shared_ptr<const MemoryStore> make_pg_memory(const std::string& url) {
  return std::make_shared<PgMemory>(url);
}

}  // namespace sg
