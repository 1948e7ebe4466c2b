/*
 * Keeps each conversation's recent turns in a cache of shared, never-changed lists in front of
 * ConversationStore, and analyses question and answer texts for topics and lore words. The cache
 * is bounded by a conversation count and by a rough heap-byte total, evicts the least recently
 * used entry first, and is guarded by mu_, which store calls never hold. save_turn hands add_turn
 * a callback that appends the new turn to the cached list. A read that misses goes to the store
 * and caches the result only when the StoreWrite counters show that no save, forget or move began
 * or ended meanwhile.
 */
#include "enrich/conversation_weaver.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "util/crypto.h"
#include "util/regex.h"
#include "util/text.h"

namespace sg {

namespace {

// Limits of the text analysis: extract_topics keeps five words, and flow examines the last three
// turns, keeps the last two summary lines and cuts each quoted question with text::prefix at 100.
constexpr std::size_t kTopicsMax = 5;
constexpr std::size_t kTurnsExamined = 3;
constexpr std::size_t kSummaryLinesKept = 2;
constexpr std::size_t kSummaryQueryMax = 100;
// get_context_for_prompt takes this many words from the front of the symbol profile.
constexpr std::size_t kProfileWordsPreferred = 3;
// A past turn's relevance is 0.3 per shared topic plus 0.7 per shared lore word. Against the
// default minimum of 0.4, one shared lore word (0.7) passes, one topic (0.3) does not, and two
// topics (0.6) do.
constexpr double kTopicWeight = 0.3;
constexpr double kSymbolWeight = 0.7;
constexpr std::size_t kMiB = std::size_t{1} << 20;
// The hex digits of SHA-256 kept in a conversation key; drop_cached_traveler uses the same count
// to recognise a traveler's keys by their length.
constexpr std::size_t kKeyHexDigits = 32;

// ---- what the cache holds, counted roughly: payloads, container buffers and nodes, plus a
// fixed cost per heap allocation for the allocator's header and rounding.
constexpr std::size_t kAllocOverhead = 16;
constexpr std::size_t kSharedCountBlock = 16;  // make_shared's counts and their table pointer

// A length that fits an empty string's capacity is taken to live in the string's own buffer and
// costs nothing. Where that capacity is 15, a capacity of 20 counts 20 + 1 for the terminator + 16
// = 37. Callers pass capacities, not sizes.
std::size_t text_heap(std::size_t length) {
  static const std::size_t kInline = std::string().capacity();
  return length > kInline ? length + 1 + kAllocOverhead : 0;
}

template <class Vector>
std::size_t buffer_heap(const Vector& v) {
  // Counts capacity, so reserved but unused slots count too; a vector that never allocated counts
  // zero.
  return v.capacity() == 0 ? 0 : v.capacity() * sizeof(typename Vector::value_type) + kAllocOverhead;
}

// What a value holds beyond its own slot (in its parent, or wherever it lives).
std::size_t json_heap(const Json& v) {
  // Each container counts its own allocation (overhead plus the container object), its buffer and,
  // recursively, its children; numbers, booleans and null live in their slot and count zero.
  switch (v.type()) {
    case Json::value_t::string:
      return kAllocOverhead + sizeof(Json::string_t) + text_heap(v.get_ref<const Json::string_t&>().capacity());
    case Json::value_t::array: {
      const auto& a = v.get_ref<const Json::array_t&>();
      std::size_t n = kAllocOverhead + sizeof(Json::array_t) + buffer_heap(a);
      for (const Json& e : a) n += json_heap(e);
      return n;
    }
    case Json::value_t::object: {
      const auto& o = v.get_ref<const Json::object_t&>();
      std::size_t n = kAllocOverhead + sizeof(Json::object_t) + buffer_heap(o);
      // Object keys are strings with heap of their own, counted beside their values.
      for (const auto& [key, e] : o) n += text_heap(key.capacity()) + json_heap(e);
      return n;
    }
    case Json::value_t::binary:
      return kAllocOverhead + sizeof(Json::binary_t) + buffer_heap(v.get_binary());
    default:
      return 0;
  }
}

// The doubles of the lore pairs sit inside the pair buffer, so only the word strings add to the
// two buffers.
std::size_t terms_heap(const TurnTerms& t) {
  std::size_t n = buffer_heap(t.topics) + buffer_heap(t.lore);
  for (const auto& topic : t.topics) n += text_heap(topic.capacity());
  for (const auto& pair : t.lore) n += text_heap(pair.first.capacity());
  return n;
}

// The list's own allocation (made by make_shared, its counts included) and its buffers.
std::size_t list_bytes(const RememberedHistory& h) {
  // The turns' heap is the sum of turn_bytes, so that vector must be filled before this is called;
  // the three vectors' buffers and the make_shared block are added on top.
  std::size_t n = kAllocOverhead + kSharedCountBlock + sizeof(RememberedHistory) + buffer_heap(h.turns) +
                  buffer_heap(h.terms) + buffer_heap(h.turn_bytes);
  for (std::size_t b : h.turn_bytes) n += b;
  return n;
}

// A turn the weaver keeps lists only the first of its emoji: one emoji costs tens of bytes as
// a list item, and a question of emoji alone would otherwise cost far more than its text.
void keep_first_emoji(Json& turn) {
  // Turns whose symbol_analysis is not an object, or whose emoji_usage is not an array, are left
  // unchanged.
  auto analysis = turn.find("symbol_analysis");
  if (analysis == turn.end() || !analysis->is_object()) return;
  auto emoji = analysis->find("emoji_usage");
  if (emoji == analysis->end() || !emoji->is_array()) return;
  auto& list = emoji->get_ref<Json::array_t&>();
  if (list.size() <= RememberedHistory::kEmojiKeptPerTurn) return;
  list.erase(list.begin() + RememberedHistory::kEmojiKeptPerTurn, list.end());
  // json_heap counts capacity, so the capacity has to drop as well as the size for the trim to
  // lower the count.
  list.shrink_to_fit();
}

// Matched as substrings of lower-cased text, so "first flame" in a text counts both "first flame"
// and "flame".
const std::vector<std::string>& default_lore_words() {
  static const std::vector<std::string> words = {
      "stillglass", "pond", "flame", "vow", "patience", "epoch", "rune", "fenwarden",
      "rivo", "lirren", "bushido", "stillness", "wave", "spiral", "leaf", "guardian",
      "traveler", "covenant", "distribution", "measure of seasons", "amber coffer",
      "seven reeds", "first flame"};
  return words;
}

// Words absent from this table weigh 1.0 in extract_rivoland_topics.
const std::vector<std::pair<std::string, double>>& default_weights() {
  static const std::vector<std::pair<std::string, double>> weights = {
      {"stillglass", 2.0}, {"vow", 1.8},       {"flame", 1.5}, {"pond", 1.7},
      {"patience", 2.0},   {"fenwarden", 1.9}, {"rivo", 1.6},  {"bushido", 1.4}};
  return weights;
}

bool is_topic_stop_word(std::string_view w) {
  static constexpr std::string_view kStop[] = {"who",  "from", "that",  "this",  "what",
                                               "when", "with", "about", "where", "which"};
  // Compared against words already lower-cased by extract_topics.
  return std::find(std::begin(kStop), std::end(kStop), w) != std::end(kStop);
}

bool is_lore_emoji(char32_t cp) {
  // A fixed set of five code points; lore_emoji reports only these.
  return cp == 0x1FA9E || cp == 0x1F30A || cp == 0x1F343 || cp == 0x1F300 || cp == 0x1F438;
}

// text::next_cp advances i past one code point, and that code point's bytes are copied out.
// Repeats are kept, in text order.
std::vector<std::string> lore_emoji(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    if (is_lore_emoji(text::next_cp(text, i))) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// Each search resumes after the previous match, so "aa" occurs once in "aaa". The needle must not
// be empty; extract_rivoland_topics skips empty words.
size_t count_non_overlapping(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// The view points into m's own string, so it stays valid only while m lives unchanged; a missing
// or non-string field gives an empty view.
std::string_view str_or_empty(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Local time with microseconds and no zone suffix, the 'T' form that timestamp_seconds reads back
// with mktime.
std::string local_iso_now() {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(us % 1000000));
  return buf;
}

// Seconds since 1970 of a turn's timestamp: the store's "YYYY-MM-DD HH:MM:SS" is UTC, the
// in-memory "YYYY-MM-DDTHH:MM:SS.ffffff" is local time. Nullopt when it reads as neither.
std::optional<double> timestamp_seconds(std::string_view ts) {
  std::tm tm{};
  char sep = 0;
  double sec = 0;
  int consumed = 0;
  std::string s(ts);
  // %n is not counted in sscanf's result, so 7 means every field was read, and consumed must equal
  // the size, so trailing text rejects the string. Seconds below 61 allow a leap second.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%c%2d:%2d:%lf%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &sep, &tm.tm_hour, &tm.tm_min, &sec, &consumed) != 7 ||
      static_cast<size_t>(consumed) != s.size() || (sep != ' ' && sep != 'T') || sec < 0 ||
      sec >= 61)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_sec = static_cast<int>(sec);
  // The whole seconds go to tm; the fraction is added back at the end, so "07.250000" gives tm_sec
  // 7 and frac 0.25.
  double frac = sec - tm.tm_sec;
  std::time_t t;
  // A space marks the store's UTC text (timegm); 'T' marks local time, with tm_isdst -1 so mktime
  // decides daylight saving itself.
  if (sep == ' ') {
    t = timegm(&tm);
  } else {
    tm.tm_isdst = -1;
    t = std::mktime(&tm);
  }
  // A time of -1 is treated as failure, so the instant one second before 1970 also reads as
  // nullopt.
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<double>(t) + frac;
}

double now_seconds() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

ConversationConfig ConversationConfig::from_settings(const EnhancedConfig& c) {
  ConversationConfig cfg;
  // A database URL wins over the SQLite file path.
  cfg.db_path = c.DATABASE_URL.empty() ? c.CONVERSATION_DB_PATH : c.DATABASE_URL;
  cfg.max_history_size = c.CONVERSATION_HISTORY_SIZE;
  cfg.min_relevance_score = c.CONVERSATION_MIN_RELEVANCE;
  // Negative counts clamp to 0, which turns the cache off.
  cfg.max_cached_travelers =
      static_cast<std::size_t>(std::max<long long>(0, c.CONVERSATION_CACHE_TRAVELERS));
  const auto mb = static_cast<unsigned long long>(std::max<long long>(0, c.CONVERSATION_CACHE_MB));
  constexpr std::size_t kMostMb = std::numeric_limits<std::size_t>::max() / kMiB;
  // Saturates instead of wrapping: 64 MB gives 64 × 2^20 = 67108864 bytes, and any count above
  // kMostMb gives the largest size_t.
  cfg.max_cache_bytes = mb > kMostMb ? std::numeric_limits<std::size_t>::max() : mb * kMiB;
  // Other replicas add turns to a shared database: a list cached here would miss them.
  if (!c.DATABASE_URL.empty()) cfg.max_cached_travelers = 0;
  return cfg;
}

ConversationWeaver::ConversationWeaver(ConversationConfig cfg)
    : cfg_(std::move(cfg)), store_(cfg_.db_path) {
  if (cfg_.rivoland_symbols.empty()) cfg_.rivoland_symbols = default_lore_words();
  if (cfg_.symbol_weights.empty()) cfg_.symbol_weights = default_weights();
  // A negative size would make LIMIT read everything; no history is the nearest meaning.
  cfg_.max_history_size = std::max<long long>(0, cfg_.max_history_size);
}

std::size_t ConversationWeaver::cached_travelers() const {
  std::lock_guard lk(mu_);
  return cache_.size();
}

std::size_t ConversationWeaver::cached_bytes() const {
  std::lock_guard lk(mu_);
  return cache_bytes_;
}

bool ConversationWeaver::caching() const {
  // A history size of 0 would make every cached list empty, so it also turns the cache off.
  return cfg_.max_cached_travelers > 0 && cfg_.max_cache_bytes > 0 && cfg_.max_history_size > 0;
}

ConversationWeaver::CacheEntry* ConversationWeaver::cached(const std::string& traveler_id) {
  auto it = cache_.find(traveler_id);
  if (it == cache_.end()) return nullptr;
  // splice relinks the node without allocating, so every stored lru iterator stays valid.
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return &it->second;
}

void ConversationWeaver::cache_put(const std::string& traveler_id, const SharedHistory& turns) {
  assert(caching());
  // The map's node (key, entry, link, cached hash) and bucket, and the order list's node.
  constexpr std::size_t kNodes = kAllocOverhead + sizeof(decltype(cache_)::value_type) + 3 * sizeof(void*) +
                                 kAllocOverhead + sizeof(decltype(lru_)::value_type) + 2 * sizeof(void*);
  const std::size_t bytes = kNodes + text_heap(traveler_id.size()) + turns->bytes;
  // A list over the whole byte bound is not cached, and the traveler's older list goes too, so it
  // cannot answer later reads.
  if (bytes > cfg_.max_cache_bytes) {
    cache_drop(traveler_id);
    return;
  }
  if (CacheEntry* e = cached(traveler_id)) {
    // Replacing an entry swaps its old byte share for the new one without touching the order list
    // again.
    cache_bytes_ = cache_bytes_ - e->bytes + bytes;
    e->turns = turns;
    e->bytes = bytes;
  } else {
    // Both nodes are made before either goes in, so a failed allocation leaves no trace.
    std::list<const std::string*> node(1, nullptr);
    auto it = cache_.try_emplace(traveler_id, CacheEntry{turns, bytes, node.begin()}).first;
    // lru_ points at the map's key, whose address stays fixed until that node is erased, including
    // across rehashing.
    node.front() = &it->first;
    // splice does not throw, so once try_emplace succeeds the entry is complete.
    lru_.splice(lru_.begin(), node);
    cache_bytes_ += bytes;
  }
  // The traveler just put is the most recently used and fits on its own, so it stays.
  while (lru_.size() > 1 && (cache_.size() > cfg_.max_cached_travelers || cache_bytes_ > cfg_.max_cache_bytes)) {
    auto victim = cache_.find(*lru_.back());
    cache_bytes_ -= victim->second.bytes;
    cache_.erase(victim);
    lru_.pop_back();
  }
  assert(cache_.size() <= cfg_.max_cached_travelers && cache_bytes_ <= cfg_.max_cache_bytes);
}

void ConversationWeaver::cache_drop(const std::string& traveler_id) noexcept {
  // Only erases and subtractions, none of which throw, which is why this is noexcept and safe to
  // call from the catch in save_turn.
  auto it = cache_.find(traveler_id);
  if (it == cache_.end()) return;
  cache_bytes_ -= it->second.bytes;
  lru_.erase(it->second.lru);
  cache_.erase(it);
}

void ConversationWeaver::append_cached(const std::string& traveler_id, Json turn, TurnTerms terms,
                                       std::size_t turn_bytes) {
  // The old list may be in a reader's hands: the new one is built beside it.
  auto next = std::make_shared<RememberedHistory>();
  // Keeps the newest max_history_size − 1 old turns, so the new list holds at most
  // max_history_size. With a size of 5 and 5 old turns, skip is 1, 4 are copied and 1 is appended.
  // This relies on caching() having ruled out a size of 0, which would make keep wrap.
  std::size_t keep = static_cast<std::size_t>(cfg_.max_history_size) - 1;
  if (CacheEntry* e = cached(traveler_id)) {
    const RememberedHistory& old = *e->turns;
    std::size_t skip = old.turns.size() > keep ? old.turns.size() - keep : 0;
    auto from = static_cast<std::ptrdiff_t>(skip);
    next->turns.reserve(old.turns.size() - skip + 1);
    next->terms.reserve(old.turns.size() - skip + 1);
    next->turn_bytes.reserve(old.turns.size() - skip + 1);
    // The three vectors are cut at the same offset, so terms[i] and turn_bytes[i] still belong to
    // turns[i].
    next->turns.assign(old.turns.begin() + from, old.turns.end());
    next->terms.assign(old.terms.begin() + from, old.terms.end());
    next->turn_bytes.assign(old.turn_bytes.begin() + from, old.turn_bytes.end());
  }
  next->turns.push_back(std::move(turn));
  next->terms.push_back(std::move(terms));
  next->turn_bytes.push_back(turn_bytes);
  next->bytes = list_bytes(*next);
  cache_put(traveler_id, next);
}

SharedHistory ConversationWeaver::shared_conversation_history(std::string_view traveler_id) {
  std::string tid(traveler_id);
  SharedHistory hit;
  uint64_t begun = 0;
  bool quiet = false;  // no save under way when the cache missed
  {
    std::lock_guard lk(mu_);
    // An empty cached list is treated as a miss.
    if (CacheEntry* e = cached(tid); e && !e->turns->turns.empty()) {
      hit = e->turns;
    } else {
      begun = saves_begun_;
      // Snapshots the counters at the miss; quiet means no write was in flight at that moment.
      quiet = saves_done_ == begun;
    }
  }
  if (hit) {
    // A hit drops expired rows only when they are due, while a miss below always drops them before
    // reading, so the store never returns them.
    store_.drop_expired_when_due();
    return hit;
  }

  store_.drop_expired();
  auto read = std::make_shared<RememberedHistory>();
  read->turns = store_.newest_turns(tid, cfg_.max_history_size);
  read->terms.reserve(read->turns.size());
  read->turn_bytes.reserve(read->turns.size());
  // Each turn is trimmed before its bytes are counted, and its terms are worked out here once for
  // analyze_remembered_flow.
  for (Json& turn : read->turns) {
    keep_first_emoji(turn);
    read->terms.push_back(terms_of(turn));
    read->turn_bytes.push_back(json_heap(turn) + terms_heap(read->terms.back()));
  }
  read->bytes = list_bytes(*read);
  SharedHistory turns = std::move(read);
  // Empty lists are not kept: they would be read again anyway and would only push out
  // travelers that have turns. A list read while a save was under way may lack its turn, or
  // hold it and get it again when the save appends it, so it is kept only when no save ran
  // from the miss until now.
  if (!turns->turns.empty() && caching() && quiet) {
    std::lock_guard lk(mu_);
    // Counters that are unchanged and equal mean no StoreWrite began or ended since the miss. The
    // cached() check keeps a list that a save or another reader put in meanwhile.
    if (saves_begun_ == begun && saves_done_ == begun && !cached(tid)) cache_put(tid, turns);
  }
  return turns;
}

History ConversationWeaver::get_conversation_history(std::string_view traveler_id) {
  // Copies the turns out of the shared list.
  return shared_conversation_history(traveler_id)->turns;
}

void ConversationWeaver::save_turn(std::string_view key, std::string_view traveler_id,
                                   std::string_view query_in, std::string_view response_in,
                                   const Json& ctx_in) {
  if (key.empty() || query_in.empty() || response_in.empty()) return;
  // Everything below reads the kept texts, so the cache holds what a restart reads back.
  const std::string_view query = text::prefix_view(query_in, ConversationStore::kQueryChars);
  const std::string_view response = text::prefix_view(response_in, ConversationStore::kResponseChars);
  static const Json kEmpty = Json::object();
  // A non-object context is read as an empty object.
  const Json& ctx = ctx_in.is_object() ? ctx_in : kEmpty;

  std::string both;
  both.reserve(query.size() + 1 + response.size());
  // The same "query response" join that terms_of uses, so terms worked out here match those worked
  // out again from the stored turn.
  both.append(query).append(" ").append(response);
  std::vector<LorePair> lore = extract_rivoland_topics(both);
  Json analysis = analysis_of(lore, both);

  auto field = [&](const char* key) {
    auto it = ctx.find(key);
    return it == ctx.end() ? Json() : *it;
  };
  Json intent = field("intent");
  // A harmony_score present in ctx is taken as it stands, even null; otherwise it is worked out
  // from the answer alone.
  Json harmony = ctx.contains("harmony_score") ? field("harmony_score") : Json(harmony_score(response));
  auto temporal = ctx.find("temporal_context");
  const bool cache = caching();
  std::string tid(key);

  // Counts the save as begun before the store is touched; the destructor counts it done after
  // add_turn returns or throws, so a read that misses meanwhile is not cached.
  StoreWrite writing(*this);

  NewTurn row{key, traveler_id, query, response, intent, harmony,
              temporal == ctx.end() ? kEmpty : *temporal, analysis};
  // The cached turn's terms: its lore words are the ones just found in the same text.
  TurnTerms terms;
  // Topics are worked out only when the cache is on, outside the lock.
  if (cache) terms = TurnTerms{extract_topics(both), std::move(lore)};
  store_.add_turn(row, [&] {
    if (!cache) return;
    try {
      Json turn = Json::object();
      turn["query"] = query;
      turn["response"] = response;
      turn["intent"] = std::move(intent);
      turn["harmony_score"] = field("harmony_score");
      turn["symbol_analysis"] = std::move(analysis);
      // Local time in the 'T' form, which timestamp_seconds reads as local time, unlike the
      // store's UTC text.
      turn["timestamp"] = local_iso_now();
      keep_first_emoji(turn);
      std::size_t bytes = json_heap(turn) + terms_heap(terms);
      std::lock_guard lk(mu_);
      append_cached(tid, std::move(turn), std::move(terms), bytes);
    } catch (...) {
      // The turn is stored: a cached list without it must not answer the next read.
      std::lock_guard lk(mu_);
      // The store already holds the turn, so the traveler's older list is dropped and the next
      // read goes to the store; the error is rethrown.
      cache_drop(tid);
      throw;
    }
  });
}

ConversationWeaver::StoreWrite::StoreWrite(ConversationWeaver& w) : w_(w) {
  std::lock_guard lk(w_.mu_);
  ++w_.saves_begun_;
}

ConversationWeaver::StoreWrite::~StoreWrite() {
  std::lock_guard lk(w_.mu_);
  ++w_.saves_done_;
}

void ConversationWeaver::drop_cached_traveler(std::string_view traveler_id) {
  for (auto it = cache_.begin(); it != cache_.end();) {
    const std::string& key = it->first;
    // Matches the bare id, or "<id>#" followed by exactly 32 characters. For "ana" that means
    // "ana" and "ana#" plus 32 hex digits, but not "anabel#…", whose length and prefix differ.
    const bool theirs = key == traveler_id || (key.size() == traveler_id.size() + 1 + kKeyHexDigits &&
                                               key.compare(0, traveler_id.size(), traveler_id) == 0 &&
                                               key[traveler_id.size()] == '#');
    // The successor is taken before cache_drop erases the current node and invalidates it.
    auto next = std::next(it);
    if (theirs) cache_drop(key);
    it = next;
  }
}

ConversationStore::Forgotten ConversationWeaver::forget_traveler(std::string_view traveler_id) {
  // Counted as a save: a history read from the store meanwhile may hold forgotten turns.
  StoreWrite writing(*this);
  const ConversationStore::Forgotten gone = store_.forget_traveler(traveler_id);
  std::lock_guard lk(mu_);
  // Dropped only after the store has changed, under the lock, so a later miss reads the store
  // without the forgotten turns.
  drop_cached_traveler(traveler_id);
  return gone;
}

void ConversationWeaver::move_traveler(std::string_view from, std::string_view to) {
  // Counted as a save, like a forget; both travelers' lists are read again from the store.
  StoreWrite writing(*this);
  store_.move_traveler(from, to);
  std::lock_guard lk(mu_);
  drop_cached_traveler(from);
  drop_cached_traveler(to);
}

std::string conversation_key(std::string_view traveler_id, std::string_view conversation_id) {
  std::string key(traveler_id);
  key += '#';
  // append with position 0 and count 32 keeps only the first 32 digits of the hash.
  key.append(sha256_hex(conversation_id), 0, kKeyHexDigits);
  return key;
}

Json ConversationWeaver::get_traveler_symbol_profile(std::string_view traveler_id) {
  // Read from the store each time; profiles are not cached.
  return store_.word_profile(traveler_id);
}

Json ConversationWeaver::get_context_for_prompt(std::string_view traveler_id,
                                                std::string_view current_query) {
  History history = get_conversation_history(traveler_id);
  Json flow = analyze_conversation_flow(current_query, history);
  Json profile = get_traveler_symbol_profile(traveler_id);
  Json preferred = Json::array();
  // Takes the first three words in the profile object's iteration order.
  for (const auto& [word, count] : profile.items()) {
    if (preferred.size() == kProfileWordsPreferred) break;
    preferred.push_back(word);
  }
  Json out = Json::object();
  out["traveler_id"] = traveler_id;
  out["current_query"] = current_query;
  out["conversation_history"] = Json(std::move(history));
  // A missing or non-boolean value is read as false.
  bool continuation = flow.value("relevant", false);
  out["flow_analysis"] = std::move(flow);
  out["symbol_profile"] = std::move(profile);
  out["is_continuation"] = continuation;
  out["preferred_symbols"] = std::move(preferred);
  return out;
}

std::vector<std::string> ConversationWeaver::extract_topics(std::string_view text) const {
  // The text is lower-cased first, so each match is lower case. Word boundaries mean a run
  // touching a digit or underscore does not match. "About stillglass ponds and Stillglass" gives
  // "stillglass" and "ponds": "about" is a stop word, "and" is too short and the repeat is
  // skipped.
  static const Regex kTopicWord(R"(\b[a-zA-Z]{4,}\b)");
  std::string lowered = text::lower(text);
  std::vector<std::string> out;
  // Matches are never empty, so each search goes on where the last one ended.
  for (size_t pos = 0; out.size() < kTopicsMax;) {
    auto m = kTopicWord.search(lowered, pos);
    if (!m) break;
    pos = m->end();
    std::string_view w = m->group();
    if (is_topic_stop_word(w)) continue;
    if (std::find(out.begin(), out.end(), w) != out.end()) continue;
    out.emplace_back(w);
  }
  return out;
}

std::vector<LorePair> ConversationWeaver::extract_rivoland_topics(std::string_view text) const {
  std::string lowered = text::lower(text);
  std::vector<LorePair> out;
  for (const auto& word : cfg_.rivoland_symbols) {
    if (word.empty()) continue;
    size_t count = count_non_overlapping(lowered, word);
    if (count == 0) continue;
    double weight = 1.0;
    for (const auto& [w, v] : cfg_.symbol_weights)
      if (w == word) { weight = v; break; }
    // Repeats raise the weight by 0.2 per occurrence, up to double: "flame" three times gives 1.5
    // × 1.6 = 2.4, and five or more times gives 1.5 × 2.0 = 3.0.
    if (count > 1) weight *= std::min(1.0 + 0.2 * static_cast<double>(count), 2.0);
    out.emplace_back(word, weight);
  }
  // A stable sort keeps the configured word order among equal weights.
  std::stable_sort(out.begin(), out.end(),
                   [](const LorePair& a, const LorePair& b) { return a.second > b.second; });
  return out;
}

Json ConversationWeaver::analysis_of(const std::vector<LorePair>& pairs,
                                     std::string_view text) const {
  Json found = Json::array();
  Json weights = Json::object();
  double sum = 0.0;
  for (const auto& [w, v] : pairs) {
    found.push_back(w);
    weights[w] = v;
    sum += v;
  }
  Json out = Json::object();
  out["symbols_found"] = std::move(found);
  out["symbol_weights"] = std::move(weights);
  out["emoji_usage"] = lore_emoji(text);
  // An empty sum stays the whole number 0, as it is written to the store.
  out["rivoland_relevance"] = pairs.empty() ? Json(0) : Json(sum);
  out["is_lore_heavy"] = pairs.size() >= 2;
  return out;
}

Json ConversationWeaver::analyze_rivoland_symbols(std::string_view text) const {
  return analysis_of(extract_rivoland_topics(text), text);
}

double ConversationWeaver::harmony_score(std::string_view answer) const {
  auto pairs = extract_rivoland_topics(answer);
  double relevance = 0.0;
  for (const auto& p : pairs) relevance += p.second;
  // Lore weights summing to 5 or more give the full base. "stillglass" and "pond" sum to 3.7, so
  // base is 0.74, plus 0.2 for two or more words, giving 0.94 with no emoji.
  double base = std::min(relevance / 5.0, 1.0);
  // Each listed emoji adds 0.1, up to 0.3.
  double emoji = std::min(0.1 * static_cast<double>(lore_emoji(answer).size()), 0.3);
  double lore = pairs.size() >= 2 ? 0.2 : 0.0;
  return std::min(base + emoji + lore, 1.0);
}

std::string ConversationWeaver::suggested_intent(std::string_view query) const {
  struct Row {
    std::vector<std::string_view> words;
    const char* intent;
  };
  static const Row kRows[] = {
      {{"what", "meaning", "significance"}, "seek_understanding"},
      {{"how", "guide", "help"}, "seek_guidance"},
      {{"why", "important", "matter"}, "seek_purpose"},
      {{"list", "three", "lessons"}, "seek_teaching"},
  };
  std::string q = text::lower(query);
  // Substring tests, first row wins, in table order: "show three lessons" gives seek_guidance,
  // because "how" inside "show" matches before the teaching row is reached.
  for (const auto& row : kRows)
    for (auto w : row.words)
      if (q.find(w) != std::string::npos) return row.intent;
  return extract_rivoland_topics(query).empty() ? "general_inquiry" : "lore_exploration";
}

TurnTerms ConversationWeaver::terms_of(const Json& turn) const {
  std::string both(str_or_empty(turn, "query"));
  both.append(" ").append(str_or_empty(turn, "response"));
  return TurnTerms{extract_topics(both), extract_rivoland_topics(both)};
}

Json ConversationWeaver::analyze_conversation_flow(std::string_view current_query,
                                                   const History& history) const {
  return flow(current_query, history, nullptr);
}

Json ConversationWeaver::analyze_remembered_flow(std::string_view current_query,
                                                 const RememberedHistory& history) const {
  return flow(current_query, history.turns, history.terms.data());
}

Json ConversationWeaver::flow(std::string_view current_query, const History& history,
                              const TurnTerms* terms) const {
  Json out = Json::object();
  out["relevant"] = false;
  out["context_summary"] = "";
  out["topics"] = Json::array();
  // An empty history returns just these three defaults, without the other fields.
  if (history.empty()) return out;

  std::vector<std::string> topics = extract_topics(current_query);
  std::vector<LorePair> lore = extract_rivoland_topics(current_query);
  auto has_topic = [&](const std::string& t) {
    return std::find(topics.begin(), topics.end(), t) != topics.end();
  };
  auto has_word = [&](const std::string& w) {
    return std::any_of(lore.begin(), lore.end(), [&](const LorePair& p) { return p.first == w; });
  };

  Json relevant = Json::array();
  std::vector<std::string> lines;
  std::vector<std::string> historical_topics;
  double confidence = 0.0;
  const Json* newest = nullptr;
  // Only the last three turns are examined, oldest first, so newest ends up as the latest relevant
  // turn.
  size_t first = history.size() > kTurnsExamined ? history.size() - kTurnsExamined : 0;
  for (size_t i = first; i < history.size(); ++i) {
    const Json& turn = history[i];
    std::string_view q = str_or_empty(turn, "query");
    TurnTerms worked_out;
    // Terms are worked out per turn only when the caller has none, as for
    // analyze_conversation_flow.
    if (!terms) worked_out = terms_of(turn);
    const std::vector<std::string>& turn_topics = terms ? terms[i].topics : worked_out.topics;
    const std::vector<LorePair>& turn_lore = terms ? terms[i].lore : worked_out.lore;
    // Both lists already hold each word once.
    size_t topic_overlap = std::count_if(turn_topics.begin(), turn_topics.end(), has_topic);
    size_t symbol_overlap = std::count_if(turn_lore.begin(), turn_lore.end(),
                                          [&](const LorePair& p) { return has_word(p.first); });
    double relevance = kTopicWeight * static_cast<double>(topic_overlap) +
                       kSymbolWeight * static_cast<double>(symbol_overlap);
    // Turns under the minimum add nothing: no topics, no summary line and no confidence.
    if (relevance < cfg_.min_relevance_score) continue;

    for (const auto& t : turn_topics)
      if (std::find(historical_topics.begin(), historical_topics.end(), t) == historical_topics.end())
        historical_topics.push_back(t);
    confidence = std::max(confidence, relevance);
    newest = &turn;
    lines.push_back("Previously: " + text::prefix(q, kSummaryQueryMax) + "...");
    Json entry = Json::object();
    entry["turn"] = turn;
    entry["relevance_score"] = relevance;
    entry["topics"] = turn_topics;
    entry["rivoland_symbols"] = turn_lore;
    relevant.push_back(std::move(entry));
  }

  // Keeps the last two summary lines, the most recent relevant turns.
  std::vector<std::string> kept(lines.size() > kSummaryLinesKept ? lines.end() - kSummaryLinesKept
                                                                  : lines.begin(),
                                lines.end());
  out["relevant"] = !relevant.empty();
  out["context_summary"] = text::join(kept, " | ");
  out["topics"] = topics;
  out["rivoland_symbols"] = lore;
  out["relevant_history"] = std::move(relevant);
  out["suggested_intent"] = suggested_intent(current_query);
  // Confidence is the best single turn's relevance, capped at 1.0; two shared lore words alone
  // give 1.4, shown as 1.0.
  out["confidence"] = std::min(confidence, 1.0);
  out["historical_topics"] = historical_topics;
  Json gap;  // null when no turn is relevant or its time does not read
  if (newest) {
    if (auto t = timestamp_seconds(str_or_empty(*newest, "timestamp")))
      gap = std::max(0.0, (now_seconds() - *t) / 3600.0);
  }
  out["time_gap_hours"] = std::move(gap);
  return out;
}

std::string ConversationWeaver::weave_context_into_query(std::string_view query,
                                                         const Json& analysis) const {
  std::string q(query);
  if (!analysis.is_object()) return q;
  auto rel = analysis.find("relevant");
  // Anything but a true boolean "relevant" leaves the question unchanged.
  if (rel == analysis.end() || !rel->is_boolean() || !rel->get<bool>()) return q;
  std::string_view summary = str_or_empty(analysis, "context_summary");
  if (summary.empty()) return q;
  q.append(" [Context: ").append(summary).append("]");
  return q;
}

ConversationWeaver& get_conversation_weaver() {
  // Created on the first call with the settings read then. If the constructor throws, the next
  // call tries again, as with any function-local static.
  static ConversationWeaver weaver(ConversationConfig::from_settings(config()));
  return weaver;
}

}  // namespace sg
