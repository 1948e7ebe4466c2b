#include "util/text.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>

using namespace sg::text;

TEST(Text, LengthsAndCutsCountCodePoints) {
  const std::string s = "a\u00e9\u4e2d\U0001F30Az";  // a é 中 🌊 z
  EXPECT_EQ(length(s), 5u);
  EXPECT_EQ(prefix(s, 3), "a\u00e9\u4e2d");
  EXPECT_EQ(substr(s, 3, 1), "\U0001F30A");
  EXPECT_EQ(substr(s, 4), "z");
  EXPECT_EQ(prefix(s, 99), s);
  EXPECT_EQ(length(""), 0u);
}

TEST(Text, TrimUsesTheServiceWhitespaceSet) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"  x  ", "x"},
      {"\u00a0x\u3000", "x"},            // no-break and ideographic space are whitespace
      {"\x1cx\x1f", "x"},                // information separators too
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not
      {"\ufeffx", "\ufeffx"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(trim(c.in)), c.out) << c.in;
}

// A window cut from window_source(s, n) must equal the window of s, whatever sits at the cut:
// runs of whitespace across it, multi-byte spaces, invalid bytes, texts shorter than n.
TEST(Text, WindowSourceKeepsTheWindowOfTheWholeText) {
  const std::string pieces[] = {"a", " ", "\u3000", "\u00a0", "\u4e2d", "\n", "\xe2\x80", "\x85",
                                "\xc2", "\U0001F30A", "\t"};
  std::mt19937 rng(7);
  for (int round = 0; round < 4000; ++round) {
    std::string s;
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) s += pieces[rng() % std::size(pieces)];
    const size_t n = rng() % 12;
    const std::string_view cut = window_source(s, n);
    ASSERT_EQ(prefix(trim(cut), n), prefix(trim(s), n)) << round << ": n=" << n;
    ASSERT_LE(cut.size(), s.size());
  }
  EXPECT_EQ(window_source("  ab  cd ef", 3), "ab  c");
  EXPECT_EQ(window_source(" ab ", 9), "ab ");
}

TEST(Text, StripCharsStripsAnyRunOfTheSet) {
  EXPECT_EQ(strip_chars("'\"a b\"\"'", "'\""), "a b");
  EXPECT_EQ(strip_chars("\"'", "'\""), "");
  EXPECT_EQ(rstrip_chars("x\u2026\u2026", "\u2026"), "x");
}

TEST(Text, CaseMappingIsUnicodeAware) {
  EXPECT_EQ(lower("ÉCOLE Rivo"), "école rivo");
  EXPECT_EQ(upper("straße"), "STRAßE");  // simple mapping: no expansion
  EXPECT_EQ(upper("rivo_l025"), "RIVO_L025");
}

TEST(Text, NfkcFoldsCompatibilityForms) {
  EXPECT_EQ(nfkc("\uff21\uff22"), "AB");    // full-width letters
  EXPECT_EQ(nfkc("\u2460"), "1");           // circled digit
  EXPECT_EQ(nfkc("plain"), "plain");
  // The whole text is normalised, a U+0000 inside it included.
  using namespace std::string_literals;
  EXPECT_EQ(nfkc("\uff21\0\uff22 after"s), "A\0B after"s);
  EXPECT_EQ(nfkc("\0"s), "\0"s);
}

TEST(Text, SplitLinesAtEveryTerminator) {
  auto lines = split_lines("a\r\nb\nc\rd\u2028e\x0b" "f\u0085g");
  std::vector<std::string> want{"a", "b", "c", "d", "e", "f", "g"};
  EXPECT_EQ(lines, want);
  auto kept = split_lines("a\r\nb\n", true);
  EXPECT_EQ(kept, (std::vector<std::string>{"a\r\n", "b\n"}));
  EXPECT_TRUE(split_lines("").empty());
}

TEST(Text, SplitOnWhitespaceRunsAndSeparators) {
  EXPECT_EQ(split_ws("  a \u00a0b\tc  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_ws(" \u3000 ").empty());
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(straighten_quotes("\u201cIt\u2019s\u201d \u2018x\u2019 \u2014 \u201e"), "\"It's\" 'x' \u2014 \u201e");
}

TEST(Text, InvalidUtf8IsDetectedAndDropped) {
  EXPECT_TRUE(valid_utf8("ok \u00e9 \U0001F30A"));
  EXPECT_FALSE(valid_utf8("bad \xff byte"));
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));   // encoded surrogate
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));       // overlong
  EXPECT_EQ(drop_invalid_utf8("a\xff" "b\xe4\xb8"), "ab");
  EXPECT_EQ(length("\xff\xfe"), 2u);          // invalid bytes still advance
}
