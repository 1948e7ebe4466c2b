// Conversation weaver: keeps a short, expiring history of each conversation's questions and
// answers in its own SQLite store, decides whether a new question continues an earlier
// thread, and appends a one-line summary of that thread to the question when it does.
// A conversation is named by its key (conversation_key below); its turns are read and stored
// under that key, while the lore words it uses are counted for its traveler.
// Thread-safe, for any number of asks at once: one lock guards only the per-conversation
// cache and is never held during store work; the store serialises its own writes (see
// ConversationStore). Saves are applied to the cache in the order the store commits them, and
// a history read from the store is kept only when no save or forget ran meanwhile, so a saved
// turn is in the conversation's next history and a forgotten one is in none. The text
// analyses (topics, lore words, flow analysis, weaving) touch no state and need no lock.
// The cache is bounded in conversations and in bytes (everything an entry holds, its key
// included, counted roughly); the least recently used conversation goes first, and one whose
// turns alone exceed the byte bound is not cached at all. A cache entry is made whole or not
// at all: a failed allocation leaves no half-made entry, and a save whose list could not be
// cached drops the conversation's earlier list, so the next read goes to the store.
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "enrich/conversation_store.h"
#include "util/json.h"

namespace sg {

struct ConversationConfig {
  std::string db_path = "conversation_context.db";
  long long max_history_size = 5;
  double min_relevance_score = 0.4;
  std::vector<std::string> rivoland_symbols;                      // empty: the lore word list
  std::vector<std::pair<std::string, double>> symbol_weights;     // empty: the weight table
  // Travelers whose turns stay in memory, and the bytes they may hold together; the least
  // recently used traveler is dropped first. Either bound at 0 turns the cache off.
  std::size_t max_cached_travelers = 10000;
  std::size_t max_cache_bytes = std::size_t{64} << 20;

  static ConversationConfig from_settings(const EnhancedConfig& cfg);
};

// One lore word and its weight (raised for repeated words), highest weight first in lists.
using LorePair = std::pair<std::string, double>;

// What the flow analysis reads of one past turn (its question and answer together).
struct TurnTerms {
  std::vector<std::string> topics;
  std::vector<LorePair> lore;
};

// A history as the weaver hands it out and caches it: never changed once made, so any number
// of readers share it without a lock. terms[i] belongs to turns[i], worked out once per turn
// instead of on every ask. A turn lists at most kEmojiKeptPerTurn of its emoji (the store keeps
// them all; nothing the weaver works out reads them).
struct RememberedHistory {
  static constexpr std::size_t kEmojiKeptPerTurn = 32;

  History turns;
  std::vector<TurnTerms> terms;
  std::vector<std::size_t> turn_bytes;  // heap bytes of turns[i] and terms[i] together
  std::size_t bytes = 0;                // the whole list's, its own allocation included
};
using SharedHistory = std::shared_ptr<const RememberedHistory>;

class ConversationWeaver {
 public:
  // Creates the store's tables and indexes when absent. Throws sql::SqliteError when the
  // store cannot be created (unwritable place, SQLite without generated columns).
  explicit ConversationWeaver(ConversationConfig cfg);
  ConversationWeaver(const ConversationWeaver&) = delete;
  ConversationWeaver& operator=(const ConversationWeaver&) = delete;

  // The conversation's cached turns or, when none are cached, the newest stored ones. Expired
  // turns of every conversation are dropped from the store before it is read; a read served
  // from the cache drops them when none were dropped for a minute. Throws on store errors and
  // on stored JSON that does not parse.
  History get_conversation_history(std::string_view key);
  // The same history without copying it.
  SharedHistory shared_conversation_history(std::string_view key);

  // Stores one turn under the conversation key and appends it to the cached turns; its lore
  // words are counted for `traveler_id`. The question is cut to its first
  // ConversationStore::kQueryChars code points and the answer to kResponseChars before
  // anything reads them, so the store and the cache hold the same texts and analysis. Ignored
  // when the key, the question or the answer is empty. `ctx` may carry intent, harmony_score
  // and temporal_context. Throws on store errors, and when memory runs out (a turn stored by
  // then is read from the store next time).
  void save_turn(std::string_view key, std::string_view traveler_id, std::string_view query,
                 std::string_view response, const Json& ctx = Json::object());
  // save_turn with the traveler id as the key.
  void save_conversation(std::string_view traveler_id, std::string_view query,
                         std::string_view response, const Json& ctx = Json::object()) {
    save_turn(traveler_id, traveler_id, query, response, ctx);
  }

  // Deletes the turns of all the traveler's named conversations and its word counts, from
  // the store (and its files) and the cache; says how many rows went. Throws on store errors.
  ConversationStore::Forgotten forget_traveler(std::string_view traveler_id);
  // Files the traveler's conversations and word counts under `to` (a traveler merged into
  // another); the cache forgets both travelers' conversations. Throws on store errors.
  void move_traveler(std::string_view from, std::string_view to);

  // Lore word -> usage count, at most ten, most used first.
  Json get_traveler_symbol_profile(std::string_view traveler_id);

  // traveler_id, current_query, conversation_history, flow_analysis, symbol_profile,
  // is_continuation, preferred_symbols.
  Json get_context_for_prompt(std::string_view traveler_id, std::string_view current_query);

  // Up to five distinct words of four or more ASCII letters, topic stop words left out.
  std::vector<std::string> extract_topics(std::string_view text) const;
  std::vector<LorePair> extract_rivoland_topics(std::string_view text) const;
  // symbols_found, symbol_weights, emoji_usage, rivoland_relevance, is_lore_heavy.
  Json analyze_rivoland_symbols(std::string_view text) const;
  // How strongly an answer speaks the lore's language, 0.0 to 1.0.
  double harmony_score(std::string_view answer) const;

  // relevant, context_summary, topics; for a non-empty history also rivoland_symbols,
  // relevant_history, suggested_intent, confidence, historical_topics, time_gap_hours.
  Json analyze_conversation_flow(std::string_view current_query, const History& history) const;
  // The same analysis of a history the weaver handed out, reusing its turns' terms.
  Json analyze_remembered_flow(std::string_view current_query, const RememberedHistory& history) const;
  std::string suggested_intent(std::string_view query) const;

  // The question, with " [Context: <summary>]" appended when the analysis is relevant and
  // has a summary.
  std::string weave_context_into_query(std::string_view query, const Json& analysis) const;
  std::string enhance_query_with_context(std::string_view query, const Json& analysis) const {
    return weave_context_into_query(query, analysis);
  }

  const ConversationConfig& config() const { return cfg_; }
  std::size_t cached_travelers() const;
  // What the cached travelers hold, as counted against max_cache_bytes.
  std::size_t cached_bytes() const;

 private:
  struct CacheEntry {
    SharedHistory turns;  // never null
    std::size_t bytes;    // the entry's share of cache_bytes_: its key, nodes and list
    std::list<const std::string*>::iterator lru;  // points at the map's own key
  };
  // The traveler's entry, now the most recently used; null when absent. REQUIRES: mu_ held
  CacheEntry* cached(const std::string& traveler_id);
  // Makes `turns` the traveler's cached list (all or nothing: on a throw the cache is as it
  // was), then drops least recently used travelers beyond the bounds. A list too big for the
  // byte bound on its own drops the traveler instead. REQUIRES: mu_ held
  void cache_put(const std::string& traveler_id, const SharedHistory& turns);
  void cache_drop(const std::string& traveler_id) noexcept;  // REQUIRES: mu_ held
  // Drops every cached conversation of the traveler. REQUIRES: mu_ held
  void drop_cached_traveler(std::string_view traveler_id);
  // REQUIRES: mu_ held
  void append_cached(const std::string& traveler_id, Json turn, TurnTerms terms, std::size_t turn_bytes);
  bool caching() const;
  Json analysis_of(const std::vector<LorePair>& pairs, std::string_view text) const;
  TurnTerms terms_of(const Json& turn) const;
  // `terms`, when given, holds the terms of every turn.
  Json flow(std::string_view current_query, const History& history, const TurnTerms* terms) const;

  ConversationConfig cfg_;
  ConversationStore store_;
  mutable std::mutex mu_;
  std::list<const std::string*> lru_;  // cache_'s keys, most recently used first
  std::unordered_map<std::string, CacheEntry> cache_;
  std::size_t cache_bytes_ = 0;  // the sum of the entries' bytes
  // Counts a write to the store (a save or a forget) as begun for its lifetime, and as done
  // after, however it ends.
  class StoreWrite {
   public:
    explicit StoreWrite(ConversationWeaver& w);
    ~StoreWrite();
    StoreWrite(const StoreWrite&) = delete;
    StoreWrite& operator=(const StoreWrite&) = delete;

   private:
    ConversationWeaver& w_;
  };

  // Saves begun and finished (stored or failed); a history read from the store is cached only
  // when both stood still and equal while it was read.
  uint64_t saves_begun_ = 0;
  uint64_t saves_done_ = 0;
};

// The key of a named conversation: "<traveler id>#" and the first 32 lower-case hex digits of
// SHA-256 over the conversation id, so the id itself is never stored and one traveler's
// conversations never meet.
std::string conversation_key(std::string_view traveler_id, std::string_view conversation_id);

// The process-wide weaver, created from the settings record on first use.
ConversationWeaver& get_conversation_weaver();

}  // namespace sg
