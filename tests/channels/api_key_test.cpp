/*
 * Checks ApiKey::accepts over a table of configured and presented keys. Only an exact
 * byte-for-byte match with a non-empty configured key is accepted, while an unset key or an absent
 * header never is.
 */
#include "channels/api_key.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sg::channels {
namespace {

TEST(ApiKey, AcceptsOnlyTheExactConfiguredKey) {
  struct Case {
    std::optional<std::string> configured;
    std::optional<std::string> presented;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},
      {std::nullopt, "", false},
      {std::nullopt, "anything", false},
      {"", "", false},  // an empty key accepts nothing, not the empty header
      {"", std::nullopt, false},
      {"s3cret-Key", "s3cret-Key", true},
      {"s3cret-Key", "s3cret-key", false},  // letter case counts
      {"s3cret-Key", "s3cret-Ke", false},
      {"s3cret-Key", "s3cret-Key ", false},
      {"s3cret-Key", " s3cret-Key", false},
      {"s3cret-Key", "", false},
      {"s3cret-Key", std::nullopt, false},
      {"clé-ünïcode", "clé-ünïcode", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.value_or("<unset>") + " / " + c.presented.value_or("<none>"));
    ApiKey key(c.configured);
    // The view points into the case's own string, which outlives the accepts call.
    std::optional<std::string_view> presented;
    if (c.presented) presented = *c.presented;
    EXPECT_EQ(key.accepts(presented), c.accepted);
  }
}

}  // namespace
}  // namespace sg::channels
