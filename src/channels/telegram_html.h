// What the bot's answers look like in Telegram: each piece of an answer in Telegram's HTML
// (bold and italics kept, everything else shown as text) and the line naming the scrolls an
// answer cites. Pure functions in time linear in their input; any thread.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sg::channels {

extern const char* const kSourcesLabel;  // "Sources:"

// Telegram's own limit on a message's text.
constexpr size_t kMaxMessage = 4096;
// A source's title is cut to this many code points, and a line names this many scrolls at most.
constexpr size_t kMaxSourceTitle = 200;
constexpr size_t kMaxSources = 8;

// `text` with "&", "<", ">" and '"' written as entities.
std::string escape_html(std::string_view text);

// One piece of an answer in Telegram's HTML: "**bold**" and "*italics*" whose both markers lie
// in the piece, within one paragraph, become <b> and <i> (italics may sit inside bold and bold
// inside italics); every other character, stray or tripled asterisks included, is escaped text.
std::string to_telegram_html(std::string_view piece);

// A scroll an answer cites, as members see it: the name GET /scrolls/{name} finds and its title.
struct CitedScroll {
  std::string name;
  std::string title;
};

struct SourcesLine {
  std::string plain;  // "Sources: A · B", for a chat that refuses the markup
  std::string html;   // the same, each title a link when there is a public address
};

// The line for `scrolls` (the first kMaxSources, titles cut to kMaxSourceTitle), each title
// linked to `public_base_url` + "/scroll.html?name=" + the name when that address is not
// empty. Both texts are empty when there is no scroll.
SourcesLine sources_line(const std::vector<CitedScroll>& scrolls, std::string_view public_base_url);

// The length Telegram gives a text: UTF-16 code units.
size_t telegram_length(std::string_view text);

// One message of an answer, in HTML and as the plain text to send instead when Telegram
// refuses the markup.
struct AnswerMessage {
  std::string html;
  std::string plain;
};

// The messages of an answer cut into `pieces`: each piece in HTML beside its plain text, then
// the sources line after a blank line in the last piece when the two fit in kMaxMessage, else
// as one more message. No sources line when `sources` is empty.
std::vector<AnswerMessage> answer_messages(const std::vector<std::string>& pieces, const SourcesLine& sources);

}  // namespace sg::channels
