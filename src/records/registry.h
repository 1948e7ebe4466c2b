// Traveler identity registry: travelers, their external identities (Telegram, X, wallet,
// anonymous token) and their profiles, in the main database or, with DATABASE_URL, in the
// PostgreSQL database. On SQLite it keeps no state but the file path: every operation opens
// its own connection, runs one transaction and closes it. On PostgreSQL copies share one
// pool, and every transaction that creates, merges or removes travelers holds the database's
// identity lock, as the SQLite file's write lock does. Safe for concurrent calls, from this
// process and others (other replicas included).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "records/paths.h"
#include "util/json.h"

namespace sg {

// A user token read as an identity: provider "telegram", "x", "wallet" or "anon".
struct ParsedToken {
  std::string provider;
  std::string external_id;
  std::optional<std::string> handle;
  Json to_json() const;  // {provider, external_id, handle}
};

// Reads "tg:id=<id>", "tg:<handle>", "x:<handle>", "w:<address>" (prefixes in lower case);
// anything else is an anonymous identity. Never fails.
ParsedToken parse_user_token(std::string_view token);

// The statements that create travelers, identities and profiles when missing.
extern const char* const kIdentitySchema;

class RegistryStore;  // the PostgreSQL side (records/backends.h)

class Registry {
 public:
  // The registry's file: registry_db_path().
  Registry();
  explicit Registry(std::string db_path);
  // With cfg.DATABASE_URL set, the PostgreSQL database there (an unreachable server throws
  // StartError); otherwise the file registry_db_path().
  explicit Registry(const EnhancedConfig& cfg);

  // The SQLite file, or the PostgreSQL URL with its password masked.
  const std::string& db_path() const { return path_; }
  // Whether the tables live in the PostgreSQL database.
  bool shared() const { return pg_ != nullptr; }

  // Creates the three tables when missing.
  void ensure_tables() const;

  struct Resolved {
    std::string traveler_id;
    Json identity;  // the identity row as a map
  };
  // The traveler of an identity, created with the identity and an empty profile when new.
  // Two callers resolving the same new identity at once get the same traveler.
  Resolved resolve_traveler(const ParsedToken& token) const;

  // Moves the source's identities and figures into the destination and removes the source.
  // Does nothing, and answers false, when the two are one or the destination is gone.
  bool merge_travelers(const std::string& dst_tid, const std::string& src_tid) const;

  // Resolves both tokens (creating what is new) and merges the other's traveler into the
  // current one, all in one transaction. `traveler_id` is the current token's traveler.
  struct Linked {
    std::string traveler_id;
    bool merged = false;
    std::string merged_from;  // the traveler merged away, when merged
  };
  Linked link(const ParsedToken& current, const ParsedToken& other) const;

  // Soft: zeroes the profile's figures (a profile is made only for an existing traveler).
  // Hard: deletes the traveler, its identities and profile; on SQLite the freed bytes are
  // zeroed and the write-ahead log emptied into the file, so no copy of them is left.
  void forget_traveler(const std::string& tid, bool hard = false) const;
  // Resolves the token (creating it when new) and forgets its traveler in one transaction;
  // returns the traveler id.
  std::string forget(const ParsedToken& token, bool hard) const;

  // Rows in travelers, identities and profiles; throws when the tables are missing.
  struct Counts {
    int64_t travelers = 0;
    int64_t identities = 0;
    int64_t profiles = 0;
  };
  Counts counts() const;

 private:
  std::string path_;
  std::shared_ptr<const RegistryStore> pg_;
};

// Start-up step: creates the identity tables in the registry's file and logs
// memory.ensure_tables.ok, or memory.ensure_tables.err with the error; never throws.
// Returns whether the tables are in place.
bool ensure_identity_tables(const Registry& registry);

}  // namespace sg
