// The two sides of the insight records (SQLite file, PostgreSQL), behind one interface so
// Insights keeps the rules (tokens, cuts, keys) in one place. Internal to records/. Each store
// is safe for concurrent calls.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/insights.h"

namespace sg {

class InsightStore {
 public:
  virtual ~InsightStore() = default;
  // The stored key, after storing `candidate` unless a key is there already.
  virtual std::string ensure_key(const std::string& candidate) = 0;
  // `group` is the row's grouping key; `scrolls` the names joined by '\n'.
  virtual void insert(const AskInsight& ask, const std::string& group, const std::string& scrolls) = 0;
  virtual void add_reason(std::string_view answer_id, uint32_t reason) = 0;
  // Sets the answer's rating (1 up, -1 down) and its feedback row in one transaction; false
  // when no ask has that id.
  virtual bool rate(std::string_view answer_id, int rating, const std::optional<std::string>& comment,
                    double ts) = 0;
  virtual int64_t forget(const std::string& user_id) = 0;
  virtual void scan(double since, bool unanswered_only, const std::function<void(AskRecord&&)>& each,
                    uint32_t fields) = 0;
};

namespace records {
// Scroll names as a row keeps them, and back.
std::string join_scrolls(const std::vector<std::string>& names);
std::vector<std::string> split_scrolls(std::string_view joined);
}  // namespace records

std::unique_ptr<InsightStore> make_sqlite_insights(const std::string& path);
std::unique_ptr<InsightStore> make_pg_insights(const std::string& url);

}  // namespace sg
