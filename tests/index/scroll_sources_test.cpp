/*
 * Checks that scroll_sources keeps only the cited ids that name indexed scrolls, lists each scroll
 * once, and that sources_json renders each as a name and title. The suite runs once with the
 * full-text probe and once with a probe that always fails.
 */
#include "index/scroll_sources.h"

#include <gtest/gtest.h>

#include "index/index_fixture.h"

namespace sg::index {
namespace {

using testing::TempRoot;

class ScrollSources : public ::testing::TestWithParam<bool> {
 protected:
  // A true parameter passes the fts5 probe; false passes a lambda that returns false, so the index
  // is built in its other mode.
  ScrollSources()
      : idx(root.db(), GetParam() ? ScrollIndex::Probe(ScrollIndex::fts5_probe) : [] { return false; }) {}

  // Stdout is captured and dropped so the load's log lines stay out of the test output.
  void load() {
    ::testing::internal::CaptureStdout();
    idx.load_index_from_folder(root.scrolls(), "**/*");
    ::testing::internal::GetCapturedStdout();
  }
  // The ids are made weakly_canonical so they match the indexed id of each file.
  static std::string id_of(const std::filesystem::path& p) { return std::filesystem::weakly_canonical(p).string(); }

  TempRoot root;
  ScrollIndex idx;
};

TEST_P(ScrollSources, NamesAndTitlesOfIndexedScrollsOnlyEachOnce) {
  const auto heron = root.write("RIVO_L063.md", "# The Heron <script>x</script>\nwaits");
  const auto below = root.write("sub/RIVO_QA064.md", "Who waits below?\nbelow");
  load();
  const std::vector<std::string> ids = {
      "SYNTH://echo",              // the echo chunk is no scroll
      id_of(heron),
      "/elsewhere/RIVO_L063.md",   // the same name, not an indexed document
      id_of(below),
      id_of(heron),                // cited twice, listed once
      "/nowhere/RIVO_L999.md",
  };
  const auto got = scroll_sources(idx, ids);
  EXPECT_EQ(sources_json(got), Json::parse(R"([
    {"name": "RIVO_L063", "title": "The Heron <script>x</script>"},
    {"name": "RIVO_QA064", "title": "Who waits below?"}])"));
  // An empty id list gives an empty result.
  EXPECT_TRUE(scroll_sources(idx, {}).empty());
}

INSTANTIATE_TEST_SUITE_P(BothModes, ScrollSources, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FullText" : "Memory"; });

}  // namespace
}  // namespace sg::index
