// Answers in Telegram's HTML: emphasis kept, everything else shown as text whatever the
// answer holds, and the sources line with and without a public address.
#include "channels/telegram_html.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/text.h"

namespace {

using sg::channels::AnswerMessage;
using sg::channels::CitedScroll;
using sg::channels::SourcesLine;

// Removes every '*' so two texts compare equal whether or not emphasis markers were consumed.
std::string without_stars(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '*'), s.end());
  return s;
}

// The text Telegram would show for `html`, failing the test on any markup outside <b>, <i>
// and <a href="..."> or on tags that do not nest.
std::string shown_text(const std::string& html) {
  // Walks the HTML once, decoding the four entities the converter may emit and keeping a stack of
  // open tag names to check nesting.
  std::string out;
  std::vector<std::string> open;
  for (size_t i = 0; i < html.size();) {
    if (html[i] == '&') {
      const size_t end = html.find(';', i);
      // A '&' with no later ';' takes the rest of the string as the entity, which then fails as
      // unknown.
      const std::string entity = html.substr(i, end == std::string::npos ? std::string::npos : end - i + 1);
      if (entity == "&amp;") out += '&';
      else if (entity == "&lt;") out += '<';
      else if (entity == "&gt;") out += '>';
      else if (entity == "&quot;") out += '"';
      else ADD_FAILURE() << "unknown entity " << entity;
      i += entity.size();
      continue;
    }
    if (html[i] == '<') {
      const size_t end = html.find('>', i);
      EXPECT_NE(end, std::string::npos) << html;
      const std::string tag = html.substr(i, end - i + 1);
      if (tag == "<b>" || tag == "<i>") {
        // The same emphasis may not be opened again inside itself.
        EXPECT_EQ(std::count(open.begin(), open.end(), tag.substr(1, 1)), 0) << "nested twice: " << html;
        open.push_back(tag.substr(1, 1));
      } else if (tag.starts_with("<a href=\"") && tag.find('"', 9) == tag.size() - 2) {
        open.push_back("a");
      } else if (tag == "</b>" || tag == "</i>" || tag == "</a>") {
        EXPECT_FALSE(open.empty()) << html;
        // Returning here keeps back() from being called on an empty stack.
        if (open.empty()) return out;
        // For "</b>", size 4, substr(2, 1) yields "b", the name compared with the innermost open
        // tag.
        EXPECT_EQ(open.back(), tag.substr(2, tag.size() - 3)) << html;
        open.pop_back();
      } else {
        ADD_FAILURE() << "markup outside the subset: " << tag;
      }
      i = end + 1;
      continue;
    }
    // Any other byte is shown as is, including each byte of a multi-byte UTF-8 character.
    out += html[i++];
  }
  // Every opened tag must be closed by the end of the string.
  EXPECT_TRUE(open.empty()) << html;
  return out;
}

TEST(TelegramHtml, EmphasisBecomesTagsAndEverythingElseIsText) {
  struct Case {
    const char* markdown;
    const char* html;
  } cases[] = {
      {"**bold** and *italics*", "<b>bold</b> and <i>italics</i>"},
      {"**Guiding Question:** What keeps the pond?", "<b>Guiding Question:</b> What keeps the pond?"},
      {"<script>alert('x')</script> & \"co\"", "&lt;script&gt;alert('x')&lt;/script&gt; &amp; &quot;co&quot;"},
      {"**<b>x</b>**", "<b>&lt;b&gt;x&lt;/b&gt;</b>"},
      {"<a href=\"https://x\">link</a> [md](https://x)", "&lt;a href=&quot;https://x&quot;&gt;link&lt;/a&gt; [md](https://x)"},
      {"**a *b* c**", "<b>a <i>b</i> c</b>"},
      {"*a **b** c*", "<i>a <b>b</b> c</i>"},
      {"a*b*c", "a<i>b</i>c"},
      {"\U0001FA9E **caf\u00e9**", "\U0001FA9E <b>caf\u00e9</b>"},
      {"**line\nbreak**", "<b>line\nbreak</b>"},
      // Left as text: markers cut off by the piece's end or a paragraph, blank-flanked, tripled.
      {"**opened only", "**opened only"},
      {"closed only**", "closed only**"},
      {"**one paragraph\n\nanother**", "**one paragraph\n\nanother**"},
      {"**one\n \t\nanother**", "**one\n \t\nanother**"},
      {"** not bold **", "** not bold **"},
      {"2 * 3 * 4", "2 * 3 * 4"},
      {"* a list\n* of two", "* a list\n* of two"},
      {"***both***", "***both***"},
      {"**bold *half** italic*", "<b>bold *half</b> italic*"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sg::channels::to_telegram_html(c.markdown), c.html) << c.markdown;
}

// Deep nesting, thousands of unmatched markers and markup everywhere: the result is always
// well-formed and shows the piece's text, only emphasis markers taken away.
TEST(TelegramHtml, HostilePiecesStayWellFormed) {
  auto repeat = [](const std::string& unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  // Each piece stresses a different path: bold and italics nested 1000 deep, runs of 1000 stars,
  // 20000 markers each followed by a blank, unmatched italics closed only at the end, markup and
  // entities mixed with markers, and bold cut by paragraphs.
  const std::string pieces[] = {
      repeat("**a *", 1000) + "x" + repeat("* b**", 1000),
      repeat("*", 1000) + "deep" + repeat("*", 1000),
      repeat("**x ", 20000),
      repeat("*y ", 20000) + repeat(" z*", 3),
      repeat("<script>**&amp;*", 500),
      repeat("**a\n\n", 1000) + "**",
  };
  for (const auto& piece : pieces) {
    const std::string html = sg::channels::to_telegram_html(piece);
    // Only stars may differ between the shown text and the piece, since emphasis markers are all
    // the converter removes.
    EXPECT_EQ(without_stars(shown_text(html)), without_stars(piece)) << piece.substr(0, 40);
  }
}

TEST(TelegramHtml, SourcesLineWithAndWithoutAPublicAddress) {
  // The second scroll has no title, so its name is shown in its place; both carry characters that
  // need HTML escaping.
  const std::vector<CitedScroll> scrolls = {{"RIVO_L025", "The <script> Lantern"}, {"A&B \"q\"", ""}};
  SourcesLine bare = sg::channels::sources_line(scrolls, "");
  EXPECT_EQ(bare.plain, "Sources: The <script> Lantern \u00b7 A&B \"q\"");
  EXPECT_EQ(bare.html, "Sources: The &lt;script&gt; Lantern \u00b7 A&amp;B &quot;q&quot;");

  // The public address is kept as given apart from HTML escaping, while the scroll name is
  // percent-encoded and added after "/scroll.html?name=".
  SourcesLine linked = sg::channels::sources_line(scrolls, "https://lore.example/web?x=\"1\"&y");
  EXPECT_EQ(linked.plain, bare.plain);
  EXPECT_EQ(linked.html,
            "Sources: <a href=\"https://lore.example/web?x=&quot;1&quot;&amp;y/scroll.html?name=RIVO_L025\">"
            "The &lt;script&gt; Lantern</a> \u00b7 "
            "<a href=\"https://lore.example/web?x=&quot;1&quot;&amp;y/scroll.html?name=A%26B%20%22q%22\">"
            "A&amp;B &quot;q&quot;</a>");
  // Taking the links out of the HTML must give back exactly the plain line.
  EXPECT_EQ(shown_text(linked.html), linked.plain);

  // No scrolls means no line at all, even when there is an address.
  EXPECT_EQ(sg::channels::sources_line({}, "https://x").plain, "");
  EXPECT_EQ(sg::channels::sources_line({}, "https://x").html, "");
}

TEST(TelegramHtml, SourcesLineIsBounded) {
  std::vector<CitedScroll> many;
  // Twenty titles of 2000 characters each go well past both the count limit and the per-title
  // limit.
  for (int i = 0; i < 20; ++i) many.push_back({"S" + std::to_string(i), std::string(2000, 't')});
  SourcesLine line = sg::channels::sources_line(many, "https://lore.example");
  // A cut title keeps kMaxSourceTitle characters and ends in an ellipsis; only the first
  // kMaxSources scrolls appear, with no mark for the rest.
  const std::string cut = std::string(sg::channels::kMaxSourceTitle, 't') + "\u2026";
  std::string expected = "Sources: " + cut;
  for (size_t i = 1; i < sg::channels::kMaxSources; ++i) expected += " \u00b7 " + cut;
  EXPECT_EQ(line.plain, expected);
  EXPECT_EQ(shown_text(line.html), expected);
  // Even at its largest the line stays below the length of one message.
  EXPECT_LT(sg::channels::telegram_length(line.html), sg::channels::kMaxMessage);
}

TEST(TelegramHtml, SourcesJoinTheLastPieceOnlyWhenTheyFit) {
  const SourcesLine sources{"Sources: Lantern", "Sources: <a href=\"u\">Lantern</a>"};
  auto plain = [](const std::vector<AnswerMessage>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.plain);
    return out;
  };
  // tail is 18 bytes: two newlines plus the 16-character sources line.
  const std::string tail = "\n\nSources: Lantern";
  // 4096 - 17 characters leave room for the line; one more does not. An emoji counts two.
  const std::string fits(sg::channels::kMaxMessage - tail.size(), 'a');
  // kMaxMessage - 19 letters, an emoji counted as two and the 18-character tail come to one over
  // the limit, so the line is sent on its own.
  const std::string emoji_over = std::string(sg::channels::kMaxMessage - tail.size() - 1, 'a') + "\U0001F30A";
  // With two pieces only the last one takes the line, and its own trailing newline counts toward
  // the blank line, so just one more newline is added.
  struct Case {
    std::vector<std::string> pieces;
    SourcesLine sources;
    std::vector<std::string> sent;
  } cases[] = {
      {{"**Hi**"}, sources, {"**Hi**" + tail}},
      {{"one\n", "two\n"}, sources, {"one\n", "two\n\nSources: Lantern"}},
      {{fits}, sources, {fits + tail}},
      {{fits + "a"}, sources, {fits + "a", "Sources: Lantern"}},
      {{emoji_over}, sources, {emoji_over, "Sources: Lantern"}},
      {{"**Hi**"}, SourcesLine{}, {"**Hi**"}},
  };
  for (const auto& c : cases) {
    auto messages = sg::channels::answer_messages(c.pieces, c.sources);
    EXPECT_EQ(plain(messages), c.sent);
    // Each message's HTML must show its plain text once emphasis markers are set aside.
    for (const auto& m : messages) EXPECT_EQ(without_stars(shown_text(m.html)), without_stars(m.plain));
  }
  auto joined = sg::channels::answer_messages({"**Hi**"}, sources);
  ASSERT_EQ(joined.size(), 1u);
  // The joined message puts the sources' HTML form after the converted piece.
  EXPECT_EQ(joined[0].html, "<b>Hi</b>\n\nSources: <a href=\"u\">Lantern</a>");
}

}  // namespace
