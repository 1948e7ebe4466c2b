#include "util/regex.h"

#include <gtest/gtest.h>

using sg::Regex;

TEST(Regex, WhitespaceClassIsTheServiceSet) {
  static const Regex ws("a\\sb");
  EXPECT_TRUE(ws.test("a\x1c" "b"));     // PCRE2's own \s misses this one
  EXPECT_TRUE(ws.test("a\u0085b"));
  EXPECT_TRUE(ws.test("a\u00a0b"));
  EXPECT_FALSE(ws.test("a\u200bb"));
  static const Regex in_class("[\\s,]+");
  EXPECT_EQ(in_class.sub("a, \x1d" "b", "|"), "a|b");
  static const Regex non_ws("\\S+");
  EXPECT_EQ(non_ws.findall("x\x1cy"), (std::vector<std::string>{"x", "y"}));
}

TEST(Regex, ThreeKindsOfMatching) {
  static const Regex r("ab");
  EXPECT_TRUE(r.search("xxab").has_value());
  EXPECT_FALSE(r.match("xxab").has_value());
  EXPECT_TRUE(r.match("abxx").has_value());
  EXPECT_FALSE(r.fullmatch("abx").has_value());
  EXPECT_TRUE(r.fullmatch("ab").has_value());
  static const Regex end("b\\Z");
  EXPECT_FALSE(end.test("ab\n"));  // \Z is the very end, not before a final newline
}

TEST(Regex, SubstitutionWithGroupsAndFlags) {
  static const Regex canon("\\blirren\\s*(\\d)\\b", Regex::I);
  EXPECT_EQ(canon.sub("LIRREN 1 and lirren2", "Lirren\\1"), "Lirren1 and Lirren2");
  static const Regex two("(\\w+)@(\\w+)");
  EXPECT_EQ(two.sub("a@b", "\\2-\\1"), "b-a");
  EXPECT_EQ(two.sub_fn("x@y z@w", [](const Regex::Match& m) { return m.str(1); }, 1), "x z@w");
}

TEST(Regex, EmptyMatchesBehaveAsInPerl) {
  static const Regex star("x*");
  EXPECT_EQ(star.sub("abxd", "-"), "-a-b--d-");
  static const Regex comma(",");
  EXPECT_EQ(comma.split("a,b,,c"), (std::vector<std::string>{"a", "b", "", "c"}));
}

TEST(Regex, UnicodeAwareClassesAndCaseless) {
  static const Regex word("\\w+");
  EXPECT_EQ(word.findall("caf\u00e9 \u4e2d\u6587"), (std::vector<std::string>{"caf\u00e9", "\u4e2d\u6587"}));
  static const Regex caseless("\u00e9cole", Regex::I);
  EXPECT_TRUE(caseless.test("\u00c9COLE"));
  static const Regex verbose(R"( a  b  # comment
  )", Regex::X);
  EXPECT_TRUE(verbose.test("ab"));
}

TEST(Regex, LookBehindAndMultiLineAnchors) {
  static const Regex behind("(?<=\\[)\\d+(?=\\])");
  EXPECT_EQ(behind.findall("see [12] and [3]"), (std::vector<std::string>{"12", "3"}));
  static const Regex line_start("^x\\w*", Regex::M);
  EXPECT_EQ(line_start.findall("xa\nb\nxc"), (std::vector<std::string>{"xa", "xc"}));
  static const Regex single("^x\\w*");
  EXPECT_EQ(single.findall("xa\nxc"), (std::vector<std::string>{"xa"}));
}

TEST(Regex, InvalidInputNeverThrowsAndBadPatternsDo) {
  static const Regex any(".+");
  EXPECT_NO_THROW(any.findall("ok\xff\xfe" "bad"));
  EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
}

TEST(Regex, AMatchTheEngineGivesUpOnIsAnErrorNotANoMatch) {
  // Nested repetition backtracks exponentially and runs into the match limit.
  static const Regex runaway("^(a+)+$");
  const std::string subject = std::string(64, 'a') + "!";
  EXPECT_THROW(runaway.test(subject), std::runtime_error);
  EXPECT_THROW(runaway.findall(subject), std::runtime_error);
  EXPECT_THROW(runaway.sub(subject, "x"), std::runtime_error);
  // Long texts that only need a deep stack still match.
  static const Regex groups("^(?:(a)|b)*c$");
  std::string long_text;
  for (int i = 0; i < 20000; ++i) long_text += i % 2 ? "a" : "b";
  EXPECT_TRUE(groups.test(long_text + "c"));
  EXPECT_FALSE(groups.test(long_text + "d"));
}
