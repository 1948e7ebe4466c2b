// Learning journal: a compact signal record per answered question (tags flagging weak runs, a
// memo of query tokens, guiding question and sources) in the `learnings` table of the main
// database (or of the PostgreSQL database of DATABASE_URL), with an in-memory store when the
// SQLite file cannot be opened, and a snapshot of
// the most recent records. Safe for concurrent calls.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "records/paths.h"
#include "util/json.h"

namespace sg {

// Query tokens of the journal: case-insensitive runs of [a-z0-9][a-z0-9\-']*, lower-cased,
// stop words dropped, repeats kept in order.
// Not word_tokens: that one lower-cases before matching, so the two split a few non-ASCII
// letters differently ("\u017Ftar" gives "\u017Ftar" here, "tar" there). Same stop words.
std::vector<std::string> journal_tokens(std::string_view text);

// The tags of one run, in their fixed order.
std::vector<std::string> run_tags(double harmony, size_t answer_len, size_t retrieval_count,
                                  std::string_view refined_query, std::string_view intent);

// One store class per backend, like the ledger's (records/ledger.h says why they stay apart).
class LearningStore;

class Learning {
 public:
  // With cfg.DATABASE_URL set, the PostgreSQL store there (an unreachable server throws
  // StartError). Otherwise the SQLite store at main_db_path() (or `db_path`), and on any
  // failure the in-memory store.
  explicit Learning(const EnhancedConfig& cfg);
  Learning(const EnhancedConfig& cfg, const std::string& db_path);
  ~Learning();
  Learning(const Learning&) = delete;
  Learning& operator=(const Learning&) = delete;

  // Stores one record of the run context map and returns its id. Throws when the context's
  // `user` is neither a map nor absent, and on database errors.
  int64_t commit(const Json& run_ctx, std::optional<int64_t> run_id = std::nullopt);

  // Snapshot of the newest `limit` records (0 reads none, negative reads all): recent,
  // avg_harmony, avg_answer_len, top_tags and, for the SQLite and PostgreSQL stores, note.
  Json self_refine(int64_t limit = 50);

  const std::string& backend() const { return backend_; }

 private:
  std::unique_ptr<LearningStore> store_;
  std::string backend_;
};

}  // namespace sg
