/*
 * Checks `IndexCensus`, which counts the indexed documents and groups them into series ("arcs")
 * over a `ScrollIndex`. `order_arcs` is checked on its own. The census is then checked against an
 * empty index, a folder load, an unreadable file and the in-memory mode. One census object is
 * reused across later loads to show that each call sees the current contents.
 */
#include "index/index_census.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "index/index_fixture.h"
#include "util/sqlite.h"

namespace sg::index {
namespace {

using testing::TempRoot;

// Counts are sorted in descending order, with ties broken by name in ascending order. Documents
// without a series ("") are reported as "other" and merged with a series literally named "other",
// so 2 + 3 gives 5.
TEST(IndexCensus, OrdersArcsByCountThenNameWithNoSeriesAsOther) {
  const std::vector<std::pair<ArcCounts, ArcCounts>> cases = {
      {{}, {}},
      {{{"RIVO_QA", 1}, {"RIVO_L", 2}, {"", 1}}, {{"RIVO_L", 2}, {"RIVO_QA", 1}, {"other", 1}}},
      // Equal counts sort by code point: capitals before lower case.
      {{{"b", 2}, {"a", 2}, {"c", 5}}, {{"c", 5}, {"a", 2}, {"b", 2}}},
      // A series literally named "other" shares the bucket of documents without a series.
      {{{"other", 2}, {"", 3}, {"RIVO_L", 4}}, {{"other", 5}, {"RIVO_L", 4}}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(order_arcs(in), want);
}

// Asking an empty index for counts must not create the database file.
TEST(IndexCensus, FullTextCountsDocumentsAndSeriesWithoutCreatingTheFile) {
  TempRoot root;
  ScrollIndex idx(root.db());
  IndexCensus census(idx);
  EXPECT_EQ(census.docs(), 0);
  EXPECT_TRUE(census.arcs().empty());
  EXPECT_FALSE(std::filesystem::exists(root.db()));

  root.write("RIVO_L001.md", "# One\nfirst");
  root.write("RIVO_L002.md", "# Two\nsecond");
  root.write("deep/RIVO_QA001.md", "# Q\nthird");
  root.write("notes.md", "# Notes\nfourth");
  ASSERT_EQ(idx.load_index_from_folder(root.scrolls()), 4);

  EXPECT_EQ(census.docs(), 4);
  EXPECT_EQ(census.docs(), idx.index_stats()["docs"]);
  EXPECT_EQ(census.arcs(), (ArcCounts{{"RIVO_L", 2}, {"RIVO_QA", 1}, {"other", 1}}));

  // The census keeps its connection; a later load is still seen by the next call.
  root.write("RIVO_QA002.md", "# Q2\nfifth");
  // Only the new file is added, because the four earlier files are unchanged.
  ASSERT_EQ(idx.load_index_from_folder(root.scrolls()), 1);
  EXPECT_EQ(census.docs(), 5);
  EXPECT_EQ(census.arcs(), (ArcCounts{{"RIVO_L", 2}, {"RIVO_QA", 2}, {"other", 1}}));
}

// A file that is not a database must count nothing rather than throw.
TEST(IndexCensus, UnreadableIndexFileCountsNothing) {
  TempRoot root;
  {
    std::ofstream f(root.db());
    f << "this is not a database";
  }
  ScrollIndex idx(root.db());
  IndexCensus census(idx);
  EXPECT_EQ(census.docs(), 0);
  EXPECT_TRUE(census.arcs().empty());
}

// The hook returning false keeps the index in memory. `set_index` accepts 3 of the 4 entries
// because the whitespace-only text is not held, and no file appears on disk.
TEST(IndexCensus, MemoryModeCountsTheDocumentsHeld) {
  TempRoot root;
  ScrollIndex idx(root.db(), [] { return false; });
  IndexCensus census(idx);
  EXPECT_EQ(census.docs(), 0);
  ASSERT_EQ(idx.set_index(Json::parse(R"([{"id": "/x/RIVO_L1.md", "text": "a"},
                                          {"id": "/x/RIVO_L2.md", "text": "b"},
                                          {"id": "/x/free.md", "text": "c"},
                                          {"id": "/x/blank.md", "text": "  "}])")),
            3);
  EXPECT_EQ(census.docs(), 3);
  EXPECT_EQ(census.arcs(), (ArcCounts{{"RIVO_L", 2}, {"other", 1}}));
  EXPECT_FALSE(std::filesystem::exists(root.db()));
}

}  // namespace
}  // namespace sg::index
