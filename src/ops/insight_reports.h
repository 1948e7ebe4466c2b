// The three insight reports, built from the asks of a period (records/insights.h): the groups
// of unanswered asks, the most asked groups, and the scrolls cited or never cited. Each report
// is one pass over the asks and a partial sort of its groups, so a long period costs linear
// time. A report object is filled from one thread; the results are plain JSON.
//
// The reports count travelers and never name them: no traveler id or caller token appears.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "records/insights.h"
#include "util/json.h"

namespace sg::ops {

// Up to this many example questions and cited scrolls per gap group.
constexpr size_t kGapExamples = 3;
constexpr size_t kGapScrolls = 5;

// Asks folded by grouping key; feed every ask of the period, then take gaps() or top().
class GroupReport {
 public:
  // Without `details` the travelers, reasons and scrolls of a group are not kept: top() needs
  // none of them, gaps() all. The ScanField bits each kind reads:
  static constexpr uint32_t kGapFields = kScanAll;
  static constexpr uint32_t kTopFields = kScanQuestion | kScanKey;
  explicit GroupReport(bool details) : details_(details) {}
  void add(AskRecord&& ask);
  // {"days", "groups": [{"key", "label", "count", "askers", "first_seen", "last_seen",
  // "examples", "reasons", "scrolls": [{"name", "count"}]}]}, most frequent first.
  // REQUIRES: made with details.
  Json gaps(int64_t days, size_t limit) const;
  // {"days", "groups": [{"key", "label", "count", "harmony_avg", "up", "down"}]}, likewise.
  Json top(int64_t days, size_t limit) const;

 private:
  struct Group {
    int64_t count = 0;
    double first_seen = 0.0;
    double last_seen = 0.0;
    double harmony_sum = 0.0;
    int64_t up = 0;
    int64_t down = 0;
    int64_t reasons[4] = {0, 0, 0, 0};  // in kReasonNames order
    std::unordered_set<std::string> askers;
    std::unordered_map<std::string, int64_t> questions;
    std::unordered_map<std::string, int64_t> scrolls;
  };
  using Entry = std::pair<const std::string, Group>;
  std::vector<const Entry*> ranked(size_t limit) const;
  bool details_;
  std::unordered_map<std::string, Group> groups_;
};

// Per scroll name: the asks of the period that cited it and their answers' ratings.
class ScrollReport {
 public:
  static constexpr uint32_t kFields = kScanScrolls;
  void add(const AskRecord& ask);
  // `indexed`: every scroll of the index as {name, title}, in name order. {"days", "scrolls":
  // [{"name", "title", "cited", "up", "down"}] most cited first, "never_cited": [{"name",
  // "title"}] in name order}; each list cut to `limit`.
  Json report(int64_t days, size_t limit, const std::vector<std::pair<std::string, std::string>>& indexed) const;

 private:
  struct Cited {
    int64_t cited = 0;
    int64_t up = 0;
    int64_t down = 0;
  };
  std::unordered_map<std::string, Cited> scrolls_;
};

// The text/csv form of a report: a header row, then one row per group or scroll (never-cited
// scrolls with a cited count of 0). Lists inside a cell are joined with " | ".
std::string gaps_csv(const Json& report);
std::string top_csv(const Json& report);
std::string scrolls_csv(const Json& report);

}  // namespace sg::ops
