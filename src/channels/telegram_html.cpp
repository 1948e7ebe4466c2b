/*
 * Turns answer text into Telegram HTML and lays out the sources line. HtmlPiece scans a piece once
 * for runs of one or two asterisks and links each to the next marker of the same length that can
 * close. It then writes the piece recursively, wrapping matched pairs in <b> or <i> and escaping
 * everything else. sources_line names at most kMaxSources scrolls, linked when a public address is
 * given. answer_messages pairs each piece's HTML with its plain text, adding the sources line to
 * the last message when the plain texts fit within kMaxMessage UTF-16 units.
 */
#include "channels/telegram_html.h"

#include <optional>

#include "net/http_client.h"
#include "util/text.h"

namespace sg::channels {

const char* const kSourcesLabel = "Sources:";

namespace {

constexpr const char* kSourceSeparator = " \u00b7 ";
constexpr const char* kCutMark = "\u2026";
constexpr const char* kReaderPage = "/scroll.html?";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A run of one or two asterisks; longer runs are text.
struct Marker {
  size_t pos = 0;
  size_t len = 0;
  // Index of the paragraph holding the marker, where paragraphs are separated by blank lines; it
  // never decreases along markers_.
  size_t paragraph = 0;
  bool opens = false;   // followed by a character that is not blank
  bool closes = false;  // preceded by a character that is not blank
};

enum Kind : unsigned { kBold = 1, kItalic = 2 };

class HtmlPiece {
 public:
  explicit HtmlPiece(std::string_view s) : s_(s) {
    find_markers();
    link_closers();
  }

  std::string convert() {
    out_.reserve(s_.size() + s_.size() / 8);
    size_t m = 0;
    span(0, s_.size(), kBold | kItalic, m);
    return std::move(out_);
  }

 private:
  void find_markers() {
    size_t paragraph = 0;
    bool line_has_text = false;
    for (size_t i = 0; i < s_.size();) {
      const char c = s_[i];
      if (c == '*') {
        size_t end = i;
        while (end < s_.size() && s_[end] == '*') ++end;
        const size_t len = end - i;
        if (len <= 2)
          markers_.push_back({i, len, paragraph, end < s_.size() && !blank(s_[end]), i > 0 && !blank(s_[i - 1])});
        line_has_text = true;
        i = end;
        continue;
      }
      if (c == '\n') {
        // A line holding only blanks ends the paragraph: emphasis never crosses it.
        if (!line_has_text) ++paragraph;
        line_has_text = false;
      } else if (!blank(c)) {
        line_has_text = true;
      }
      ++i;
    }
  }

  // For each marker, the next marker of each length that can close, so finding a closer costs
  // nothing however many openers stay unmatched.
  void link_closers() {
    next_closer_[0].assign(markers_.size(), std::nullopt);
    next_closer_[1].assign(markers_.size(), std::nullopt);
    std::optional<size_t> next[2];
    // Sweeps from the back so that next[] holds the nearest later closer of each length. It is
    // stored before marker k itself is counted, so a marker is never its own closer.
    for (size_t k = markers_.size(); k-- > 0;) {
      next_closer_[0][k] = next[0];
      next_closer_[1][k] = next[1];
      if (markers_[k].closes) next[markers_[k].len - 1] = k;
    }
  }

  void text(size_t from, size_t to) { out_ += escape_html(s_.substr(from, to - from)); }

  // Writes s_[begin, end) with the emphasis kinds in `kinds`; `m` is the first marker at or
  // after `begin` and is left at the first one at or after `end`.
  void span(size_t begin, size_t end, unsigned kinds, size_t& m) {
    size_t pos = begin;
    // For example, "**a** *b*" yields "<b>a</b> <i>b</i>": the second "**" cannot open because a
    // space follows it, and the lone "*" after it cannot close because a space precedes it.
    while (m < markers_.size() && markers_[m].pos < end) {
      const Marker& open = markers_[m];
      const unsigned kind = open.len == 2 ? kBold : kItalic;
      // Only the nearest closer is tried. Paragraph indexes and positions never decrease, so if
      // that closer lies in a later paragraph or past `end`, every later closer does too.
      const std::optional<size_t> close = next_closer_[open.len - 1][m];
      // Because `kinds` drops the kind just opened, bold never nests in bold nor italics in
      // italics. A closer past `end` would cross the span that encloses this one.
      if ((kinds & kind) && open.opens && close && markers_[*close].pos + open.len <= end &&
          markers_[*close].paragraph == open.paragraph) {
        const Marker& shut = markers_[*close];
        text(pos, open.pos);
        out_ += kind == kBold ? "<b>" : "<i>";
        ++m;
        span(open.pos + open.len, shut.pos, kinds & ~kind, m);
        out_ += kind == kBold ? "</b>" : "</i>";
        pos = shut.pos + shut.len;
        // The recursive call has already consumed the markers inside the pair, so writing resumes
        // after the closer.
        m = *close + 1;
        continue;
      }
      // An opener with no usable closer is written as escaped text, asterisks included.
      text(pos, open.pos + open.len);
      pos = open.pos + open.len;
      ++m;
    }
    text(pos, end);
  }

  std::string_view s_;
  std::vector<Marker> markers_;
  std::vector<std::optional<size_t>> next_closer_[2];  // by marker length - 1
  std::string out_;
};

std::string source_title(const CitedScroll& s) {
  const std::string& title = s.title.empty() ? s.name : s.title;
  // The cut is measured with text::length; a title of 250 units keeps its first 200 and gains the
  // ellipsis.
  if (text::length(title) <= kMaxSourceTitle) return title;
  return text::prefix(title, kMaxSourceTitle) + kCutMark;
}

}  // namespace

std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string to_telegram_html(std::string_view piece) { return HtmlPiece(piece).convert(); }

SourcesLine sources_line(const std::vector<CitedScroll>& scrolls, std::string_view public_base_url) {
  SourcesLine line;
  if (scrolls.empty()) return line;
  line.plain = kSourcesLabel;
  line.html = kSourcesLabel;
  for (size_t i = 0; i < scrolls.size() && i < kMaxSources; ++i) {
    const std::string title = source_title(scrolls[i]);
    // The first title follows the label after a space, and later ones follow the middle-dot
    // separator, as in "Sources: A · B".
    const char* gap = i == 0 ? " " : kSourceSeparator;
    line.plain += gap + title;
    line.html += gap;
    if (public_base_url.empty()) {
      line.html += escape_html(title);
    } else {
      // The href is escaped again because it sits inside a double-quoted attribute.
      const std::string href =
          std::string(public_base_url) + kReaderPage + net::query_string({{"name", scrolls[i].name}});
      line.html += "<a href=\"" + escape_html(href) + "\">" + escape_html(title) + "</a>";
    }
  }
  return line;
}

size_t telegram_length(std::string_view s) {
  size_t units = 0;
  // Code points above 0xFFFF take a surrogate pair in UTF-16, so "a" followed by an emoji measures
  // 3.
  for (size_t i = 0; i < s.size();) units += text::next_cp(s, i) > 0xFFFF ? 2 : 1;
  return units;
}

std::vector<AnswerMessage> answer_messages(const std::vector<std::string>& pieces, const SourcesLine& sources) {
  std::vector<AnswerMessage> out;
  out.reserve(pieces.size() + 1);
  for (const std::string& piece : pieces) out.push_back({to_telegram_html(piece), piece});
  if (sources.plain.empty()) return out;
  if (!out.empty()) {
    AnswerMessage& last = out.back();
    // Adds one or two newlines so that exactly one blank line separates the answer from the
    // sources line.
    const char* gap = last.plain.ends_with('\n') ? "\n" : "\n\n";
    if (telegram_length(last.plain) + telegram_length(gap) + telegram_length(sources.plain) <= kMaxMessage) {
      last.plain += gap + sources.plain;
      last.html += gap + sources.html;
      return out;
    }
  }
  // This path is also taken when there are no pieces, so the sources line is then the only
  // message.
  out.push_back({sources.html, sources.plain});
  return out;
}

}  // namespace sg::channels
