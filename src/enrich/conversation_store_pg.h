// The conversation store's PostgreSQL side: the same tables and columns as the SQLite file
// (ids from identity columns, REAL as double precision, the expiry a stored generated column,
// the key column compared byte by byte like SQLite's text), reached through the process's
// shared pool for the URL. Safe for concurrent calls; word counts are added by upserts, so
// replicas counting the same word at once both count.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "enrich/conversation_store.h"
#include "util/pg.h"

namespace sg {

class ConversationStorePg {
 public:
  // Connects (throws pg::PgError when the server cannot be reached) and creates the tables
  // and indexes when absent.
  explicit ConversationStorePg(const std::string& url);

  // A delete that finds nothing writes nothing and waits for no disk, so unlike the SQLite
  // side there is no look first.
  void delete_expired();
  // Expired turns left out, whether or not a delete has run since they expired.
  History newest_turns(std::string_view conversation_key, long long limit);
  Json word_profile(std::string_view traveler_id);
  ConversationStore::Forgotten forget_traveler(std::string_view traveler_id);
  void move_traveler(std::string_view from, std::string_view to);
  void write_turn(const NewTurn& turn);

 private:
  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace sg
