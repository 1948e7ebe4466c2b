#include "ops/rites.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/records_fixture.h"

namespace sg::ops {
namespace {

struct Case {
  const char* module;
  bool pass;
  const char* notes;  // exact, or a prefix when it ends in "*"
};

void expect_notes(const Json& r, const std::string& want) {
  const std::string notes = r["notes"];
  if (!want.empty() && want.back() == '*') {
    EXPECT_EQ(notes.rfind(want.substr(0, want.size() - 1), 0), 0u) << notes;
  } else {
    EXPECT_EQ(notes, want);
  }
}

class RitesTest : public ::testing::Test {
 protected:
  rectest::TempDir dir_;
  EnhancedConfig cfg_;
  index::ScrollIndex index_{dir_.file("index.db")};
};

TEST_F(RitesTest, EachModuleRunsItsRitesInOrder) {
  const std::vector<Case> cases = {
      {"guide", true, "Guide intent=ask"},
      {"retriever", true, "Retriever k=1"},  // an empty index answers with the echo chunk
      {"synthesis", false, "Synthesis: empty draft"},  // the chunk is shorter than a snippet
      {"lucidity", true, "Lucidity ok"},
      {"resonance", true, "Resonance score=0.*"},
      {"all", false,
       "Guide intent=ask; Retriever k=1; Synthesis: empty draft; Lucidity ok; Resonance score=0.*"},
      {"nothing", true, ""},
      {"", true, ""},
      {"Guide", true, ""},  // names are matched exactly
  };
  Rites rites(cfg_, index_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    Json r = rites.run(c.module);
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"pass", "notes", "duration"}));
    EXPECT_EQ(r["pass"], c.pass);
    expect_notes(r, c.notes);
    const double d = r["duration"].get<double>();
    EXPECT_GE(d, 0.0);
    EXPECT_EQ(d, round_to(d, 3));
  }
}

TEST_F(RitesTest, ResonanceNoteCarriesTheScoreWithTwoDecimals) {
  const std::string notes = Rites(cfg_, index_).run("resonance")["notes"];
  const std::string score = notes.substr(std::string("Resonance score=").size());
  ASSERT_EQ(score.size(), 4u) << notes;
  EXPECT_GT(std::stod(score), 0.0);
}

TEST_F(RitesTest, ErrorInARiteEndsTheRun) {
  // A folder where the index file should be: opening the index fails inside the retriever rite.
  index::ScrollIndex broken(dir_.path());
  Json r = Rites(cfg_, broken).run("all");
  EXPECT_EQ(r["pass"], false);
  expect_notes(r, "Guide intent=ask; Exception in rite: *");
  const std::string notes = r["notes"];
  EXPECT_EQ(notes.find("Synthesis"), std::string::npos) << notes;
  EXPECT_EQ(notes.find("Lucidity"), std::string::npos) << notes;
}

}  // namespace
}  // namespace sg::ops
