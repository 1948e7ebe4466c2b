/*
 * Exercises PrivacyFilter's text redaction, its rule order for deciding whether a conversation may
 * be stored, and its use from many threads at once. The privacy event counters are process-wide
 * metrics that these tests never reset. So each check reads a counter before the call and compares
 * the difference afterwards, instead of comparing the absolute value. The three tests share no
 * state except those counters.
 */
#include "safeguards/privacy_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "observe/metrics.h"

namespace sg::safeguards {
namespace {

// Reads the privacy_events counter for one event label; callers subtract an earlier reading from
// it.
double events(const char* type) { return metrics::privacy_events().labels({type}).value(); }

class PrivacyFilterTest : public ::testing::Test {
 protected:
  // The fixture builds a new filter for every test, but the counters it raises live on across
  // tests.
  PrivacyFilter filter;
};

TEST_F(PrivacyFilterTest, SanitizeRedactsEachKindAndCountsOnlyChanges) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Expected redactions include the boundary edge cases: seventeen digits are no card; "+1 (555)
  // 123-4567" keeps its '+' because a match needs a boundary before it; a dashed number without a
  // country code stays; and a domain as short as "b.c" is not taken as mail.
  const Case cases[] = {
      {"id 123-45-6789 ok", "id [REDACTED] ok"},
      {"card 1234567890123456 end", "card [REDACTED] end"},
      {"card 12345678901234567 end", "card 12345678901234567 end"},  // seventeen digits
      {"call +1 (555) 123-4567 now", "call +[REDACTED] now"},        // no boundary before '+'
      {"call 555-123-4567 now", "call 555-123-4567 now"},            // no country code
      {"call 44.555.123.4567 or 1 555 123 4567", "call [REDACTED] or [REDACTED]"},
      {"write to mira.k+lore@pond.example.org when ready",
       "write to [REDACTED] when ready"},
      {"a@b.c is too short a domain", "a@b.c is too short a domain"},
      {"two: 111-22-3333 and 444-55-6666.", "two: [REDACTED] and [REDACTED]."},
      {"the pond keeps 3 vows", "the pond keeps 3 vows"},
      {"", ""},
      {"🌊 123-45-6789 🍃", "🌊 [REDACTED] 🍃"},
      {"id ١٢٣-٤٥-٦٧٨٩ ok", "id [REDACTED] ok"},  // digits of any script
      {"in 1999 the pond froze", "in 1999 the pond froze"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const double before = events("text_sanitization");
    // One changed input counts once, however many spans it redacts: "two: 111-22-3333 and
    // 444-55-6666." replaces two spans but must raise text_sanitization by exactly 1.
    EXPECT_EQ(filter.sanitize_text(c.in), c.out);
    // The expected delta comes from the case itself: 1 when output differs from input, 0 when the
    // text passes unchanged (including the empty string).
    const bool changed = std::string(c.in) != c.out;
    EXPECT_EQ(events("text_sanitization") - before, changed ? 1 : 0);
  }
}

TEST_F(PrivacyFilterTest, StoringDecisionFirstRuleWins) {
  struct Case {
    const char* query;
    const char* response;
    bool store;
    const char* event;  // the counter that rises, or nullptr
  };
  // The query length rule is applied before the content rule. "!!" with a sensitive answer is
  // still counted as short_query_rejection. The query is trimmed before it is measured, and length
  // is counted in characters, so "héé" passes. Only the response is scanned for sensitive data.
  const Case cases[] = {
      {"ok", "fine", false, "short_query_rejection"},
      {"???", "fine", false, "short_query_rejection"},
      {"!!", "id 123-45-6789", false, "short_query_rejection"},
      {"  hi \n", "fine", false, "short_query_rejection"},  // trimmed first
      {"héé", "fine", true, nullptr},                        // three characters, not bytes
      {"What is the vow?", "Your id is 123-45-6789.", false, "sensitive_content_rejection"},
      {"What is the vow?", "mail mira@pond.example.org", false, "sensitive_content_rejection"},
      {"What is the vow?", "The vow is patience.", true, nullptr},
      {"123-45-6789 is mine", "The vow is patience.", true, nullptr},  // only the answer is checked
  };
  // Every case checks all three rejection counters, so a case naming one also requires the other
  // two to stay still. No case here expects opt_out_rejection to rise.
  const char* types[] = {"short_query_rejection", "sensitive_content_rejection", "opt_out_rejection"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<double> before;
    for (const char* t : types) before.push_back(events(t));
    EXPECT_EQ(filter.should_store_conversation("t-1", c.query, c.response), c.store);
    for (size_t i = 0; i < std::size(types); ++i) {
      // A counter is expected to rise only when the case names it; a nullptr event means none of
      // the three may move.
      const bool expected = c.event && std::string(c.event) == types[i];
      EXPECT_EQ(events(types[i]) - before[i], expected ? 1 : 0) << types[i];
    }
  }
}

// One filter used by many threads at once: same answers, no lost counts.
TEST_F(PrivacyFilterTest, ManyThreadsShareOneFilter) {
  // With 8 threads × 200 rounds, exactly one call per round changes its text, so text_sanitization
  // must rise by 1600.
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  const double before = events("text_sanitization");
  // The counter is atomic because every thread increments it; the lambdas capture by reference,
  // which holds because all threads are joined before the fixture ends.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (filter.sanitize_text("id 123-45-6789 ok") != "id [REDACTED] ok") wrong.fetch_add(1);
        if (filter.sanitize_text("nothing here") != "nothing here") wrong.fetch_add(1);
        if (!filter.should_store_conversation("t", "What is the vow?", "patience")) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // An exact count shows no increment was lost under contention, not just that the answers were
  // right.
  EXPECT_EQ(events("text_sanitization") - before, kThreads * kRounds);
}

}  // namespace
}  // namespace sg::safeguards
