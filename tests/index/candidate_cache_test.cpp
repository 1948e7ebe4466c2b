#include "index/candidate_cache.h"

#include <gtest/gtest.h>

namespace sg::index {
namespace {

// A list of about `bytes` bytes whose first row is the document `id`.
CandidateCache::Rows rows_of(const std::string& id, size_t bytes = 10) {
  std::vector<Ranked> rows(std::max<size_t>(1, bytes / sizeof(Ranked)));
  rows.front().key = std::make_shared<const DocKey>(DocKey{id, "", 0.0});
  return std::make_shared<const std::vector<Ranked>>(std::move(rows));
}

TEST(CandidateCache, LeastRecentlyUsedGoesFirst) {
  CandidateCache cache(2);
  cache.put("a", rows_of("a"), cache.generation());
  cache.put("b", rows_of("b"), cache.generation());
  ASSERT_TRUE(cache.find("a"));  // "b" is now the oldest
  cache.put("c", rows_of("c"), cache.generation());
  EXPECT_TRUE(cache.find("a"));
  EXPECT_FALSE(cache.find("b"));
  EXPECT_EQ(cache.find("c")->front().key->id, "c");
  EXPECT_EQ(cache.size(), 2u);
}

TEST(CandidateCache, BytesBoundEvictsAndRefusesOversizedLists) {
  CandidateCache cache(10, 3000);
  cache.put("a", rows_of("a", 1000), cache.generation());
  cache.put("b", rows_of("b", 1000), cache.generation());
  cache.put("c", rows_of("c", 1000), cache.generation());  // over 3000 with the overheads
  EXPECT_FALSE(cache.find("a"));
  EXPECT_TRUE(cache.find("c"));
  cache.put("huge", rows_of("huge", 5000), cache.generation());
  EXPECT_FALSE(cache.find("huge"));
  EXPECT_TRUE(cache.find("c"));
}

TEST(CandidateCache, KeysAreSmallAndCountAgainstTheBound) {
  // A question of a megabyte makes a key no longer than a one-word question's.
  const std::string long_expr(1 << 20, 'q');
  EXPECT_LT(CandidateCache::key(long_expr, 240).size(), 100u);
  EXPECT_EQ(CandidateCache::key(long_expr, 240).size(), CandidateCache::key("\"a\"", 240).size());
  EXPECT_NE(CandidateCache::key(long_expr, 240), CandidateCache::key(long_expr + "r", 240));

  // Whatever key a caller passes, its bytes count: tiny rows under a huge key do not fit.
  CandidateCache cache(10, 3000);
  cache.put(std::string(5000, 'k'), rows_of("a", 1), cache.generation());
  EXPECT_EQ(cache.size(), 0u);
  const std::string first(1000, '1'), second(1000, '2');
  cache.put(first, rows_of("a", 1), cache.generation());
  ASSERT_TRUE(cache.find(first));
  cache.put(second, rows_of("b", 1), cache.generation());
  EXPECT_EQ(cache.size(), 1u);  // the first went to make room
  EXPECT_FALSE(cache.find(first));
}

TEST(CandidateCache, ListReadBeforeAClearIsRefused) {
  CandidateCache cache;
  const uint64_t before = cache.generation();
  cache.put("a", rows_of("a"), before);
  cache.clear();
  EXPECT_FALSE(cache.find("a"));
  cache.put("late", rows_of("late"), before);  // read before the clear, arriving after it
  EXPECT_FALSE(cache.find("late"));
  cache.put("fresh", rows_of("fresh"), cache.generation());
  EXPECT_TRUE(cache.find("fresh"));

  // Documents' keys and windows follow the same rule, and go with every clear.
  const auto key = std::make_shared<const DocKey>(DocKey{"/s/a.md", "RIVO_L", 1.0});
  auto doc = std::make_shared<Candidate>();
  doc->id = "/s/a.md";
  const std::shared_ptr<const Candidate> window = doc;
  const uint64_t seen = cache.generation();
  cache.put_keys({{7, key}}, seen);
  cache.put_windows({{7, window}}, seen);
  EXPECT_EQ(cache.find_keys({7})[0], key);
  EXPECT_EQ(cache.find_windows({7})[0], window);
  cache.clear();
  EXPECT_FALSE(cache.find_keys({7})[0]);
  EXPECT_FALSE(cache.find_windows({7})[0]);
  cache.put_keys({{7, key}}, seen);
  cache.put_windows({{7, window}}, seen);
  EXPECT_FALSE(cache.find_keys({7})[0]);
  EXPECT_FALSE(cache.find_windows({7})[0]);

  // A table that would pass its bound starts again.
  doc->text = std::string(CandidateCache::kWindowBytes / 3, 'x');
  for (int64_t row = 1; row <= 3; ++row) cache.put_windows({{row, window}}, cache.generation());
  EXPECT_FALSE(cache.find_windows({1})[0]);
  EXPECT_TRUE(cache.find_windows({3})[0]);

  CandidateCache off(0);
  off.put("a", rows_of("a"), off.generation());
  off.put_keys({{7, key}}, off.generation());
  EXPECT_FALSE(off.find("a"));
  EXPECT_FALSE(off.find_keys({7})[0]);
  EXPECT_NE(CandidateCache::key("\"a\"", 10), CandidateCache::key("\"a\"", 100));
}

}  // namespace
}  // namespace sg::index
