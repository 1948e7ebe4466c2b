// What the SQLite, in-memory and PostgreSQL sides of the record stores share: the store
// interfaces of the ledger and the journal, the columns each derives from a run context (so
// every side stores the same values), and the journal's snapshot arithmetic. Internal to
// records/.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/memory.h"
#include "records/registry.h"
#include "util/json.h"
#include "util/pg.h"

namespace sg {

// Each store is safe for concurrent calls.
class LedgerStore {
 public:
  virtual ~LedgerStore() = default;
  virtual int64_t log(const Json& ctx) = 0;
  virtual Json query_semantic(std::string_view text, int64_t limit) = 0;
  virtual Json summary() = 0;
};

class LearningStore {
 public:
  virtual ~LearningStore() = default;
  virtual int64_t commit(const Json& ctx, std::optional<int64_t> run_id) = 0;
  virtual Json self_refine(int64_t limit) = 0;
};

namespace records {

// The `runs` columns of one run context (the id and nothing else left to the store).
struct RunRow {
  double ts = 0.0;
  std::string user_id;
  std::string intent;
  std::string refined_query;
  double harmony = 0.0;
  std::string answer;
  int64_t retrieval_count = 0;
  std::string final_json;
  std::string ctx_json;
};
RunRow run_row(const Json& ctx);  // throws on a context the ledger refuses

// Longest snippet query_semantic returns.
constexpr int64_t kRunSnippetMax = 240;

// The `learnings` columns of one run context.
struct LearningRow {
  double ts = 0.0;
  std::optional<int64_t> run_id;
  std::string user_id;
  std::string intent;
  double harmony = 0.0;
  int64_t answer_len = 0;
  int64_t retrieval_count = 0;
  std::string tags_json;
  std::string memo_json;
};
LearningRow learning_row(const Json& ctx, std::optional<int64_t> run_id);  // throws likewise

// One stored journal record as the snapshot reads it.
struct StoredLearning {
  std::optional<std::string> tags;
  Json harmony;
  Json answer_len;
};
// The snapshot of records read newest first (recent, avg_harmony, avg_answer_len, top_tags,
// note).
Json learning_snapshot(const std::vector<StoredLearning>& rows);

}  // namespace records

// Traveler memory's pieces shared by its two sides.
namespace records {
struct StoredMemory {
  std::vector<std::string> questions;
  std::vector<std::string> symbols;
  int64_t interactions = 0;
  double lucidity_sum = 0.0;
};
// One run as traveler memory keeps it: the trimmed question, its symbols (and the answer's),
// the score, and the profile's last question (plain ASCII, cut).
struct MemoryRun {
  std::string question;
  std::vector<std::string> symbols;
  double score = 0.0;
  std::string last_q;
};
MemoryRun memory_run(std::string_view question, std::string_view answer, double score);
// The user_memory columns after `run`, from the stored row or, without one, a first row.
struct MemoryColumns {
  std::string last_questions;
  std::string favorite_symbols;
  int64_t interactions = 0;
  double lucidity_sum = 0.0;
  double lucidity_avg = 0.0;
};
MemoryColumns fold_run(const std::optional<StoredMemory>& stored, const MemoryRun& run);
// The destination's row after a merged traveler's row joins it: the source's questions before
// the destination's (the last ten kept), the symbols of both, the runs and scores of both.
MemoryColumns fold_memories(const StoredMemory& dst, const StoredMemory& src);
// A stored JSON list of texts; absent counts as empty, anything undecodable throws.
std::vector<std::string> stored_list(const std::optional<std::string>& text, const char* what);
// "x:<handle>" and "tg:<id>" (any letter case, blanks and a leading @ dropped): the provider
// ("x" or "telegram") and external id.
std::optional<std::pair<std::string, std::string>> provider_identity(std::string_view token);
}  // namespace records

// Traveler memory's PostgreSQL side: Memory's operations with the same contracts.
class MemoryStore {
 public:
  virtual ~MemoryStore() = default;
  virtual const std::string& display_url() const = 0;
  virtual Memory::User resolve_user(std::string_view token) const = 0;
  virtual std::optional<Memory::Found> find_user(std::string_view token) const = 0;
  virtual bool forget_user_memory(const std::string& tid) const = 0;
  virtual void forget_traveler(const std::string& tid) const = 0;
  virtual void move_user_memory(const std::string& from, const std::string& to) const = 0;
  virtual Json get_profile(const std::string& tid) const = 0;
  virtual void set_preferences(const std::string& tid, const std::optional<std::string>& tone,
                               const std::optional<std::string>& language_pref) const = 0;
  virtual void update_after_run(const std::string& tid, std::string_view question,
                                std::string_view answer, double score) const = 0;
};
std::shared_ptr<const MemoryStore> make_pg_memory(const std::string& url);

// The registry's PostgreSQL side: Registry's operations with the same contracts.
class RegistryStore {
 public:
  virtual ~RegistryStore() = default;
  virtual const std::string& display_url() const = 0;
  virtual void ensure_tables() const = 0;
  virtual Registry::Resolved resolve_traveler(const ParsedToken& token) const = 0;
  virtual bool merge_travelers(const std::string& dst, const std::string& src) const = 0;
  virtual Registry::Linked link(const ParsedToken& current, const ParsedToken& other) const = 0;
  virtual void forget_traveler(const std::string& tid, bool hard) const = 0;
  virtual std::string forget(const ParsedToken& token, bool hard) const = 0;
  virtual Registry::Counts counts() const = 0;
};

// travelers, identities and profiles on PostgreSQL (foreign keys enforced there).
extern const char* const kPgIdentitySchema;

// The PostgreSQL sides; `url` is DATABASE_URL (see records/pg_database.h).
std::shared_ptr<const RegistryStore> make_pg_registry(const std::string& url);
std::unique_ptr<LedgerStore> make_pg_ledger(const std::string& url);
std::unique_ptr<LearningStore> make_pg_learning(const std::string& url);

}  // namespace sg
