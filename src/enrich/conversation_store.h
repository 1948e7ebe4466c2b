// Conversation store: the SQLite file behind the conversation weaver (turns, lore word usage),
// reached through long-lived connections with their statements prepared once. Opening a
// connection per operation costs a schema read, and closing the file's last connection
// checkpoints and syncs the write-ahead log: together they made every ask wait milliseconds.
// Thread-safe: any number of threads may read at once, each on a reader connection of its own
// (in WAL mode a reader never waits for a writer); all writes go through the one writer
// connection, one at a time, so writers of this process never wait on each other's file locks.
// A connection whose file was removed or replaced is dropped and the file at the path opened
// again, as a per-operation connection would.
// A postgresql:// URL in place of the path keeps the same tables in that database instead
// (enrich/conversation_store_pg.h), for several replicas to share; the write lock below
// still orders this process's writes and their after-commit steps.
// A path that every connection would open as a database of its own (":memory:", or "" for a
// private temporary file) gets one connection for everything instead: reads then wait for
// writes, which in memory take microseconds.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/sqlite.h"

namespace sg {

class ConversationStorePg;

// A turn is a map: query, response, intent, harmony_score, [temporal_context,]
// symbol_analysis, timestamp. A history is one conversation's turns, oldest first.
using History = std::vector<Json>;

// One turn to store, its texts already cut to the lengths below; the maps are stored as
// escaped JSON. Turns are filed under the conversation's key, word counts under the traveler.
struct NewTurn {
  std::string_view conversation_key;
  std::string_view traveler_id;
  std::string_view query;
  std::string_view response;
  const Json& intent;
  const Json& harmony_score;
  const Json& temporal_context;  // a map
  const Json& symbol_analysis;   // the lore analysis; its symbols_found are counted
};

class ConversationStore {
 public:
  // The longest texts a turn keeps, in code points.
  static constexpr std::size_t kQueryChars = 1000;
  static constexpr std::size_t kResponseChars = 2000;
  // How long a read served from memory may leave expired rows in the file.
  static constexpr std::chrono::seconds kExpirySweepInterval{60};

  // Creates the tables and indexes when absent. Throws sql::SqliteError when the file cannot
  // be created (unwritable place, SQLite without generated columns). ":memory:" (and "") give
  // a database of this store's own that lasts as long as the store. A postgresql:// URL
  // throws pg::PgError when its server cannot be reached.
  explicit ConversationStore(std::string path);
  ConversationStore(const ConversationStore&) = delete;
  ConversationStore& operator=(const ConversationStore&) = delete;
  ~ConversationStore();

  // Deletes the expired turns of every traveler, when there is one. Throws on store errors.
  // On PostgreSQL this is drop_expired_when_due(): reads there never return expired turns.
  void drop_expired();
  // drop_expired() when none ran for kExpirySweepInterval; otherwise nothing.
  void drop_expired_when_due();

  // The conversation's newest `limit` turns, oldest first (of two turns stored in the same
  // second, the later one is the newer). Throws on store errors and on stored JSON that does
  // not parse.
  History newest_turns(std::string_view conversation_key, long long limit);

  // Lore word -> usage count, at most ten, most used first.
  Json word_profile(std::string_view traveler_id);

  // Deletes the turns of every conversation keyed `<traveler id>#<32 hex digits>` (or by the
  // plain traveler id) and the traveler's word counts, in one transaction, and says how many
  // rows of each went. In the SQLite file the deleted bytes are zeroed and the write-ahead log
  // emptied into the file, so no copy of them is left. Throws on store errors.
  struct Forgotten {
    int64_t turns = 0;
    int64_t words = 0;
  };
  Forgotten forget_traveler(std::string_view traveler_id);

  // Files the traveler's turns (every conversation, keeping its digest) and word counts (added
  // to the destination's own) under `to`, in one transaction. Throws on store errors.
  void move_traveler(std::string_view from, std::string_view to);

  // Stores the turn and counts its lore words in one transaction, then runs `after_commit`
  // while still holding the writer, so that whatever it records follows the order of the
  // commits. Throws on store errors (nothing is stored and `after_commit` does not run).
  template <class AfterCommit>
  void add_turn(const NewTurn& turn, AfterCommit&& after_commit) {
    std::lock_guard lk(write_mu_);
    write_turn(turn);
    after_commit();
  }

 private:
  struct Connection;
  class ReaderLease;

  // A pooled reader connection, or the writer under write_mu_ for a store of one connection.
  // REQUIRES: write_mu_ not held by this thread.
  ReaderLease reader();
  Connection& writer();  // REQUIRES: write_mu_ held
  void write_turn(const NewTurn& turn);  // REQUIRES: write_mu_ held
  void sweep();                           // the delete, when anything expired
  void delete_expired();                 // REQUIRES: write_mu_ held
  void give_back(std::unique_ptr<Connection> c);

  const std::string path_;
  std::unique_ptr<ConversationStorePg> pg_;  // set for a URL; nothing below is used then
  const bool one_connection_;  // the writer serves the reads too, and is never reopened
  std::mutex write_mu_;
  std::unique_ptr<Connection> writer_;  // guarded by write_mu_; reopened when its file moved
  std::mutex idle_mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by idle_mu_
  std::atomic<int64_t> next_sweep_ns_{0};          // steady clock
};

}  // namespace sg
