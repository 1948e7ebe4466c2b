#include "util/glob.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Glob, MatchesAtEveryDepth) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"*.md", "RIVO_L025.md", true},
      {"*.md", "deep/er/RIVO_L025.md", true},
      {"*.md", "RIVO_L025.txt", false},
      {"**/*", "a/b/c.md", true},
      {"**/*", "c.md", true},
      {"a/**/c.md", "a/c.md", true},
      {"a/**/c.md", "a/x/y/c.md", true},
      {"a/**/c.md", "b/x/c.md", false},
      {"x/a/*.md", "x/a/b/c.md", false},  // "*" never crosses "/"
      {"a/**", "a/b/c.md", true},
      {"R?VO_[LQ]*.md", "RIVO_QA1.md", true},
      {"RIVO_[!L]*", "RIVO_L1.md", false},
      {"./sub/*.md", "./sub/one.md", true},
      {"sub/*.MD", "sub/one.md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sg::glob_match(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

// Backtracking over a thousand "**" took time exponential in the path's depth; the answer
// must come without it (a hang shows as the test's time-out).
TEST(Glob, ManyDoubleStarsStayCheap) {
  std::string pattern;
  for (int i = 0; i < 1000; ++i) pattern += "**/";
  EXPECT_FALSE(sg::glob_match(pattern + "zz", "a/b/c/d/e/f/g/RIVO_L001.md"));
  EXPECT_TRUE(sg::glob_match(pattern + "*.md", "a/b/c/d/e/f/g/RIVO_L001.md"));
  EXPECT_TRUE(sg::glob_match(pattern + "g/*.md", "a/b/c/d/e/f/g/RIVO_L001.md"));
}

}  // namespace
