// Traveler memory: turns a caller's user token into a traveler id and profile, and records
// each answered run in the traveler's profile and in the legacy `user_memory` table, in the
// main database or, with DATABASE_URL, in the PostgreSQL database. Keeps a few connections open
// between operations (each with its statements prepared once); copies share them. Safe for
// concurrent calls; two updates of one traveler at once both count, from any replica.
//
// A file that cannot be opened does not fail construction: the service starts without its
// traveler memory. Each operation then tries to open the file again and, while it still
// cannot, throws the SQLite error; once the file can be opened, the memory works without a
// restart.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "records/paths.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace sg {

class MemoryStore;  // the PostgreSQL side (records/backends.h)

// NFKC, typographic dashes, quotes and the no-break space made plain, then every character
// outside ASCII dropped.
std::string ascii_clean(std::string_view text);

// The symbol characters remembered per traveler: U+1F300-U+1FAFF and U+2600-U+27BF.
bool is_symbol_char(char32_t cp);

// True when the token, without a leading "urn:" and "uuid:", braces at its ends and hyphens,
// is exactly 32 hexadecimal digits.
bool is_uuid_token(std::string_view token);

class Memory {
 public:
  // Creates user_memory, travelers, identities and profiles when missing at main_db_path()
  // (or `db_path`). When the file cannot be opened or set up, nothing is thrown here: the
  // first operation that opens it creates the tables, and each one that cannot throws
  // sql::SqliteError.
  Memory();
  // With cfg.DATABASE_URL set, the PostgreSQL database there (an unreachable server throws
  // StartError; an outage later fails each operation until the server is back). Otherwise the
  // SQLite file main_db_path().
  explicit Memory(const EnhancedConfig& cfg);
  explicit Memory(std::string db_path);

  struct User {
    std::string id;
    Json profile;  // profile map, or {} for a traveler without a profile row
  };
  // UUID tokens are their own traveler id; "x:<handle>" and "tg:<id>" (any letter case) name
  // an identity; any other token is its own traveler id; an empty one gets a new id.
  User resolve_user(std::string_view token) const;

  // The traveler resolve_user would give the token, without creating anything; `known` says
  // whether its traveler row exists. None for an empty token (every ask with it gets a new
  // traveler) and for an "x:" or "tg:" token whose identity is unknown.
  struct Found {
    std::string id;
    bool known = false;
  };
  std::optional<Found> find_user(std::string_view token) const;

  // Deletes the traveler's user memory row (the last questions, word for word); true when there
  // was one. On SQLite the freed bytes are zeroed and the write-ahead log emptied into the file,
  // so no copy of the row is left in either.
  bool forget_user_memory(std::string_view tid) const;
  // forget_user_memory, and the traveler's own traveler, identity and profile rows (the profile
  // keeps the last question), in one transaction.
  void forget_traveler(std::string_view tid) const;
  // Files the user memory row of `from` (a traveler merged into `to`) under `to`: the row
  // itself when `to` has none, else folded into `to`'s (questions, symbols, runs and scores of
  // both; `to`'s tone and language preference kept). Nothing happens without a row of `from`.
  void move_user_memory(std::string_view from, std::string_view to) const;

  // {tone, language_pref, interactions, lucidity_avg, last_q, updated_at}, or {} for an
  // empty id or a traveler without a profile row.
  Json get_profile(std::string_view tid) const;
  Json get(std::string_view tid) const { return get_profile(tid); }

  // Stores the given preferences (an omitted one keeps its value) in the profile and in the
  // user memory row.
  void set_preferences(std::string_view tid, std::optional<std::string> tone,
                       std::optional<std::string> language_pref) const;

  // Records one run: profile count, running mean and last question (only when the profile
  // exists), then the user memory row (created when missing).
  void update_after_run(std::string_view tid, std::string_view question, std::string_view answer,
                        double score = 0.0) const;

  // The SQLite file, or the PostgreSQL URL with its password masked.
  const std::string& db_path() const { return path_; }

 private:
  struct Store;
  std::string path_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<const MemoryStore> pg_;  // set on PostgreSQL; store_ is then null
  void init_sqlite();
  // A connection to the file, set up and with the tables in place; throws when it cannot be
  // opened.
  sql::Pool::Lease connection() const;
};

}  // namespace sg
