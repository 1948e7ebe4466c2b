/*
 * Tests the module-level safeguard entry points: load, the combined JSON status report, the shared
 * breaker instances, and the story helpers. The breakers are single process-wide objects, so the
 * first test's all-CLOSED report depends on running before the second test opens the temporal
 * breaker. Both tests run in declaration order within one program.
 */
#include "safeguards/safeguards.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace sg::safeguards {
namespace {

TEST(SafeguardsTest, FreshReportAndSharedInstances) {
  load();
  // The comparison is on the exact dump text, so key order, integer zeros and the two "active"
  // strings after the three breakers all matter.
  EXPECT_EQ(status_report().dump(),
            R"({"temporal":{"name":"temporal","state":"CLOSED","failures":0,"last_failure":0,)"
            R"("half_open_attempts":0},)"
            R"("symbol":{"name":"symbol","state":"CLOSED","failures":0,"last_failure":0,)"
            R"("half_open_attempts":0},)"
            R"("conversation":{"name":"conversation","state":"CLOSED","failures":0,)"
            R"("last_failure":0,"half_open_attempts":0},)"
            R"("privacy_filter":"active","confidence_validator":"active"})");
  // The same address on every call means one shared breaker, which is why state opened by one test
  // is visible to the next.
  EXPECT_EQ(&temporal_breaker(), &temporal_breaker());
  EXPECT_EQ(choose_mode("Give me a parable"), "story");
  EXPECT_FALSE(is_story_request("Tell me about the vow"));
}

TEST(SafeguardsTest, ReportShowsAnOpenedBreakerAlone) {
  // The breaker's failure logging goes to stderr; it is captured here only to keep it out of the
  // test output and is then discarded.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    // Each call throws and falls back to an empty object; the test expects three consecutive
    // failures to be enough to open this breaker.
    temporal_breaker().execute([]() -> Json { throw std::runtime_error("store missing"); },
                               [] { return Json::object(); });
  }
  (void)testing::internal::GetCapturedStderr();
  Json report = status_report();
  EXPECT_EQ(report["temporal"]["state"], "OPEN");
  EXPECT_EQ(report["temporal"]["failures"], 3);
  // After a recorded failure, last_failure is a floating-point number rather than the integer 0 of
  // a fresh breaker.
  EXPECT_TRUE(report["temporal"]["last_failure"].is_number_float());
  EXPECT_EQ(report["symbol"]["state"], "CLOSED");
  EXPECT_EQ(report["conversation"]["state"], "CLOSED");
}

}  // namespace
}  // namespace sg::safeguards
