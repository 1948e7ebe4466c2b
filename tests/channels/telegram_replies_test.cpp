/*
 * Checks cut_reply and two reply helpers. cut_reply splits a reply into pieces of at most 3900
 * characters that rejoin to the exact input. It packs whole lines together, ends pieces only after
 * line terminators, and slices a line only when the line alone is too long. answer_text picks the
 * text to send from a response. reload_success_line summarises a reload status.
 */
#include "channels/telegram_replies.h"

#include <gtest/gtest.h>

#include "util/text.h"

namespace {

using sg::Json;
using sg::channels::cut_reply;

// Lengths are counted by sg::text::length, under which each "é" counts as one, as the cutting case
// with 3901 of them shows.
std::vector<size_t> lengths(const std::vector<std::string>& pieces) {
  std::vector<size_t> out;
  for (const auto& p : pieces) out.push_back(sg::text::length(p));
  return out;
}

std::string rep(const std::string& unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Lines are packed until the next would pass 3900: 1999 a's plus a newline make 2000, and the next
// 2000 b's would reach 4000, so the cut falls after the newline. 3900 a's plus a newline make
// 3901, so the line is sliced and the newline is left alone.
TEST(TelegramCutting, PiecesAndTheirBoundaries) {
  struct Case {
    std::string text;
    std::vector<size_t> lengths;
  } cases[] = {
      {rep("a", 8000), {3900, 3900, 200}},
      {rep("a", 1999) + "\n" + rep("b", 2000), {2000, 2000}},
      {rep("a", 3899) + "\n", {3900}},
      {rep("a", 3900) + "\n", {3900, 1}},  // the terminator makes the line overlong
      {"x\n" + rep("é", 3901) + "\ny", {2, 3900, 2, 1}},
      {"one\r\ntwo\u2028three", {14}},
      {"", {0}},
  };
  for (const auto& c : cases) {
    auto pieces = cut_reply(c.text);
    EXPECT_EQ(lengths(pieces), c.lengths);
    // Joining with nothing between must restore the input byte for byte, so cutting never drops or
    // adds characters.
    EXPECT_EQ(sg::text::join(pieces, ""), c.text);
  }
}

// "\r\n" counts as one terminator and stays whole in the first piece.
TEST(TelegramCutting, EveryLineTerminatorEndsAPiece) {
  for (const char* term : {"\n", "\r\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\u0085",
                           "\u2028", "\u2029"}) {
    const std::string text = rep("a", 3000) + term + rep("b", 3000);
    auto pieces = cut_reply(text);
    // 3000 + terminator + 3000 is more than 3900, so each text must split right after its
    // terminator.
    ASSERT_EQ(pieces.size(), 2u) << int(term[0]);
    EXPECT_EQ(pieces[0], rep("a", 3000) + term);
  }
  // U+001F is no line terminator: one overlong line, sliced.
  EXPECT_EQ(lengths(cut_reply(rep("a", 3000) + "\x1f" + rep("b", 3000))),
            (std::vector<size_t>{3900, 2101}));
}

// A non-empty string "answer" is returned as is; otherwise the whole response is printed with a
// two-space indent, its keys in the order received and non-ASCII text left unescaped.
TEST(TelegramReplies, AnswerOrIndentedResponse) {
  EXPECT_EQ(sg::channels::answer_text(Json::parse(R"({"answer": "Traveler, ...", "meta": {}})")),
            "Traveler, ...");
  EXPECT_EQ(sg::channels::answer_text(Json::parse(R"({"answer": "", "z": "é", "a": [1, {}]})")),
            "{\n  \"answer\": \"\",\n  \"z\": \"é\",\n  \"a\": [\n    1,\n    {}\n  ]\n}");
  EXPECT_EQ(sg::channels::answer_text(Json::parse(R"({"detail": [{"loc": ["body"]}]})")),
            "{\n  \"detail\": [\n    {\n      \"loc\": [\n        \"body\"\n      ]\n    }\n  ]\n}");
}

// Arcs are listed by count from high to low and ties by key (c at 5, then a and b at 2), with
// quoted keys. With no usable map the Arcs part is dropped, and a missing scroll count reads
// "unknown".
TEST(TelegramReplies, ReloadLineAndArcsTail) {
  struct Case {
    const char* status;
    const char* line;
  } cases[] = {
      {R"({"scrolls_loaded": 120, "index_stats": {"arcs": {"lore": 3, "qa": 7}}})",
       "✅ Reloaded. Scrolls: 120 | Arcs: {'qa': 7, 'lore': 3}"},
      {R"({"scrolls_loaded": 9, "index_stats": {"tags": {"b": 2, "a": 2, "c": 5}}})",
       "✅ Reloaded. Scrolls: 9 | Arcs: {'c': 5, 'a': 2, 'b': 2}"},
      // The first key holding a non-empty map wins.
      {R"({"scrolls_loaded": 1, "index_stats": {"arcs": {}, "by_arc": [1], "tags": {"t": 1}, "arc_breakdown": {"x": 9}}})",
       "✅ Reloaded. Scrolls: 1 | Arcs: {'t': 1}"},
      // Counts are compared as whole numbers and shown as received; unreadable ones sort as 0.
      {R"({"scrolls_loaded": 2, "index_stats": {"arcs": {"a": "10", "b": 9.7, "c": "many", "d": 1}}})",
       "✅ Reloaded. Scrolls: 2 | Arcs: {'a': 10, 'b': 9.7, 'd': 1, 'c': many}"},
      {R"({"scrolls_loaded": 3, "index_stats": [1]})", "✅ Reloaded. Scrolls: 3"},
      {R"({"scrolls_loaded": 3, "index_stats": {"docs": 3}})", "✅ Reloaded. Scrolls: 3"},
      {R"({"index_stats": {}})", "✅ Reloaded. Scrolls: unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sg::channels::reload_success_line(Json::parse(c.status)), c.line) << c.status;
}

}  // namespace
