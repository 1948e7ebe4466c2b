// What each answered ask left behind for the lore keepers, and the members' ratings of the
// answers: one row per ask that wrote a run (its answer id, the traveler, the redacted question
// and its grouping key, why it counts as unanswered, the scrolls it cited), one rating per
// answer, and the key that signs answer ids. On SQLite the rows live in the main records file,
// on PostgreSQL (DATABASE_URL) in that database; the reports read them back for a period.
//
// The feedback token of an answer is the HMAC-SHA256 (hex) of its id under the key; whoever
// holds it may rate that answer and nothing else. The key is made once per records database
// with an insert that keeps an existing one, so replicas starting together agree on it.
//
// Safe for concurrent calls from any thread: the SQLite side writes under one lock and reads
// the reports on a second connection, the PostgreSQL side leases pooled connections.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

namespace sg {

// Why an ask counts as unanswered; a row keeps the set as bits.
enum Reason : uint32_t {
  kReasonMiss = 1,          // retrieval found no scroll and the recovery ran
  kReasonLowHarmony = 2,    // harmony still below the re-weave threshold
  kReasonModelFailed = 4,   // a configured model failed and the rendered fallback answered
  kReasonRatedDown = 8,     // the answer's current rating is a thumbs down (derived, never stored)
};
// The reasons in report order with their names ("miss", "low_harmony", ...).
struct ReasonName {
  Reason bit;
  const char* name;
};
extern const ReasonName kReasonNames[4];

enum class Rating { Up, Down };
const char* rating_name(Rating r);                       // "up" / "down"
std::optional<Rating> parse_rating(std::string_view s);  // exactly "up" or "down"

// Longest stored question, in code points.
constexpr size_t kInsightQuestionMax = 500;
// Longest stored feedback comment, in code points.
constexpr size_t kFeedbackCommentMax = 1000;

// The grouping key of a redacted question: its lower-cased words (runs of letters and digits),
// stop words dropped, each once, sorted and joined by single spaces. Empty when no word is
// left.
std::string group_key(std::string_view redacted_question);

// One ask as written with its run. `question` is already redacted.
struct AskInsight {
  std::string answer_id;  // 32 lower-case hex
  double ts = 0.0;        // 0: now
  std::string user_id;    // the traveler the ask keyed its run by
  std::string question;   // cut to kInsightQuestionMax here
  uint32_t reasons = 0;   // kReasonMiss | kReasonLowHarmony | kReasonModelFailed
  double harmony = 0.0;
  std::vector<std::string> scrolls;  // cited scroll names, each once
};

// One stored ask as the reports read it.
struct AskRecord {
  double ts = 0.0;
  std::string user_id;
  std::string question;
  std::string key;
  uint32_t reasons = 0;  // with kReasonRatedDown added while rated down
  double harmony = 0.0;
  int rating = 0;        // 1 up, -1 down, 0 none
  std::vector<std::string> scrolls;
};

// Which parts of an ask a report reads; the others stay empty, which spares copying them.
enum ScanField : uint32_t {
  kScanTraveler = 1,
  kScanQuestion = 2,
  kScanKey = 4,
  kScanScrolls = 8,
  kScanAll = 15,
};

// What a rating attempt came to.
enum class FeedbackOutcome { Recorded, BadToken, Unknown };

class InsightStore;

class Insights {
 public:
  // With cfg.DATABASE_URL set, the PostgreSQL store there (an unreachable server throws
  // StartError). Otherwise the SQLite store at main_db_path() (or `db_path`), and when that
  // cannot be opened an in-memory database, so asks still get ids.
  explicit Insights(const EnhancedConfig& cfg);
  Insights(const EnhancedConfig& cfg, const std::string& db_path);
  ~Insights();
  Insights(const Insights&) = delete;
  Insights& operator=(const Insights&) = delete;

  // A fresh random answer id (32 lower-case hex) and its token (64 lower-case hex).
  std::string new_answer_id() const;
  std::string token_for(std::string_view answer_id) const;

  // Writes the row of one ask. Errors propagate.
  void record_ask(const AskInsight& ask);
  // Adds `reason` to an ask already written (the model fails after the run is written).
  void add_reason(std::string_view answer_id, Reason reason);

  // Rates an answer with its full token (64 hex): BadToken when the token is not the
  // answer's, Unknown when no ask with that id is stored (any more). A second rating replaces
  // the first. A recorded rating counts in sgl_feedback_total{rating}. `comment` must be redacted and within kFeedbackCommentMax already.
  FeedbackOutcome rate(std::string_view answer_id, std::string_view token, Rating rating,
                       const std::optional<std::string>& comment = std::nullopt);

  // The same for a caller that holds only the first 16 bytes of the token, raw (not hex), as
  // a Telegram button's callback data carries them; `answer_id` is the 32-hex id. No comment.
  FeedbackOutcome record_feedback(std::string_view answer_id, std::string_view token_prefix_16_bytes,
                                  Rating rating);

  // Deletes the traveler's ask rows and the ratings of their answers; returns the rows gone.
  int64_t forget_traveler(const std::string& user_id);

  // Calls `each` for every ask since `since` (wall-clock seconds), in no particular order;
  // `unanswered_only` skips asks with no reason and no thumbs down. `fields` (ScanField bits)
  // says which texts to fill; ts, reasons, harmony and rating always are.
  void scan(double since, bool unanswered_only, const std::function<void(AskRecord&&)>& each,
            uint32_t fields = kScanAll);

  const std::string& backend() const { return backend_; }

 private:
  bool token_matches(std::string_view answer_id, std::string_view token, bool prefix_only) const;
  FeedbackOutcome store_rating(std::string_view answer_id, Rating rating, const std::optional<std::string>& comment);
  std::unique_ptr<InsightStore> store_;
  std::string backend_;
  std::string key_;
};

}  // namespace sg
