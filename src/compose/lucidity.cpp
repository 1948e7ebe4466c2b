#include "compose/lucidity.h"

#include <optional>

#include "compose/scan.h"
#include "util/regex.h"
#include "util/text.h"

namespace sg {
namespace {

using compose::is_end_mark;
using compose::next_cp;

constexpr std::string_view kDefaultTitle = "A reflection from the Stillglass";
constexpr std::string_view kMirror = "🪞 ";
constexpr std::string_view kMantra = "\n\n🌊 Steady breath. 🍃 Gentle focus. 🌀 Clear seeing.";
constexpr std::string_view kQuestionHead = "Which truth about ";
constexpr std::string_view kQuestionTail = " asks attention?";
constexpr std::string_view kNoSubject = "this";
constexpr std::string_view kEllipsis = "…";

bool ends_with_end_mark(std::string_view s) {
  if (s.empty()) return false;
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  size_t k = i;
  return is_end_mark(next_cp(s, k));
}

// The next match of [^.!?。？！\n]+(?:[.!?。？！]+|$) at or after p, untrimmed, with p moved
// past it. Written by hand because the pattern retries every start inside a line that has
// no end mark, which is quadratic in the line's length; this scan skips such a line at once.
std::optional<std::string_view> next_sentence(std::string_view s, size_t& p) {
  while (p < s.size()) {
    size_t q = p;
    char32_t c = next_cp(s, q);
    if (c == U'\n' || is_end_mark(c)) { p = q; continue; }
    // The body runs to the first end mark, newline or end of text.
    size_t body_end = q;
    char32_t stop = 0;
    while (body_end < s.size()) {
      size_t k = body_end;
      char32_t d = next_cp(s, k);
      if (d == U'\n' || is_end_mark(d)) { stop = d; break; }
      body_end = k;
    }
    const size_t start = p;
    if (body_end == s.size()) {
      p = s.size();
      return s.substr(start);
    }
    if (stop != U'\n') {
      size_t end = body_end;
      while (end < s.size()) {
        size_t k = end;
        if (!is_end_mark(next_cp(s, k))) break;
        end = k;
      }
      p = end;
      return s.substr(start, end - start);
    }
    // A newline: "$" still matches when it is the text's last character.
    p = body_end + 1;
    if (p == s.size()) return s.substr(start, body_end - start);
  }
  return std::nullopt;
}

// Calls take(sentence) for each sentence of an already stripped text, in order, until it
// returns false. Sentences are the trimmed non-empty pattern matches or, only when there is
// no match at all, the trimmed non-empty pieces between breaks and end marks.
template <typename Take>
void walk_sentences(std::string_view stripped, Take take) {
  static const Regex kBreaks(R"([。\n.!?]+)");
  bool matched = false;
  size_t p = 0;
  while (auto m = next_sentence(stripped, p)) {
    matched = true;
    std::string_view t = text::trim(*m);
    if (!t.empty() && !take(t)) return;
  }
  if (matched) return;
  for (const auto& piece : kBreaks.split(stripped)) {
    std::string_view t = text::trim(piece);
    if (!t.empty() && !take(t)) return;
  }
}

// The summary of a text whose markdown is already stripped.
std::string summarize_stripped(const std::string& stripped, size_t limit) {
  std::string out;
  size_t taken = 0, running = 0;
  walk_sentences(stripped, [&](std::string_view t) {
    std::string sentence(t);
    if (!ends_with_end_mark(sentence)) sentence += ".";
    const size_t add = text::length(sentence) + (taken > 0 ? 1 : 0);
    if (running + add > limit) return false;
    if (taken > 0) out += " ";
    out += sentence;
    running += add;
    ++taken;
    return running < limit;
  });
  if (taken > 0) return out;
  if (text::length(stripped) <= limit) return stripped;
  return text::prefix(stripped, limit - 1) + std::string(kEllipsis);
}

std::string first_heading(std::string_view draft) {
  static const Regex kHashes(R"(^#+\s*)");
  if (draft.find('#') == std::string_view::npos) return {};
  for (const auto& line : text::split_lines(draft)) {
    std::string_view t = text::trim(line);
    if (!t.empty() && t.front() == '#') return kHashes.sub(t, "", 1);
  }
  return {};
}

std::vector<std::string> extract_sources(std::string_view draft) {
  static const Regex kHeading(R"(^(\*\*)?sources consulted(\*\*)?$)", Regex::I);
  static const Regex kBullet(R"(^[-*•]\s+)");
  // Most drafts have no such section; one search spares splitting them into lines.
  static const Regex kPhrase(R"(sources consulted)", Regex::I);
  std::vector<std::string> out;
  if (!kPhrase.test(draft)) return out;
  bool in_section = false;
  for (const auto& raw : text::split_lines(draft)) {
    std::string_view line = text::trim(raw);
    if (!in_section) {
      in_section = kHeading.match(line).has_value();
      continue;
    }
    auto m = kBullet.match(line);
    if (!m) break;
    out.emplace_back(line.substr(m->end()));
  }
  return out;
}

std::string guiding_question(std::string_view draft, std::string_view title) {
  static const Regex kLoreTerm(
      R"(\b(Lirren1|Lirren|PATIENCE|Mossel|Epoch\s*[1-9]|Rune\s*[1-9]|Stillglass)\b)", Regex::I);
  std::string subject;
  if (!title.empty()) {
    subject = title;
  } else if (auto m = kLoreTerm.search(draft)) {
    subject = m->str(1);
  } else {
    subject = kNoSubject;
  }
  std::string q = std::string(kQuestionHead) + subject + std::string(kQuestionTail);
  std::string_view core = text::rstrip_chars(text::trim(q), "?");
  auto words = text::split_ws(core);
  if (words.size() > Lucidity::MAX_GQ_WORDS) words.resize(Lucidity::MAX_GQ_WORDS);
  return text::join(words, " ") + "?";
}

// `stripped` is the draft with its markdown stripped once.
std::string sage_voice(const std::string& stripped, std::string_view title) {
  std::string summary =
      summarize_stripped(lucidity::strip_md(stripped), Lucidity::SAGE_SUMMARY_CHARS);
  std::string sage(kMirror);
  sage += title.empty() ? kDefaultTitle : title;
  sage += "\n";
  sage += summary;
  sage += kMantra;
  return lucidity::tidy(sage);
}

}  // namespace

namespace lucidity {

std::string strip_md(std::string_view s) {
  static const Regex kHeading(R"(^#{1,6}\s*)", Regex::M);
  static const Regex kBold(R"(\*\*([^*]+)\*\*)");
  static const Regex kEmphasis(R"(\*([^*]+)\*)");
  static const Regex kCode(R"(`([^`]+)`)");
  static const Regex kBullet(R"(^\s*[-*•]\s+)", Regex::M);
  std::string out = kHeading.sub(s, "");
  out = kBold.sub(out, "\\1");
  out = kEmphasis.sub(out, "\\1");
  out = kCode.sub(out, "\\1");
  out = kBullet.sub(out, "");
  return std::string(text::trim(out));
}

std::vector<std::string> sentences(std::string_view s) {
  std::vector<std::string> out;
  walk_sentences(strip_md(s), [&](std::string_view t) {
    out.emplace_back(t);
    return true;
  });
  return out;
}

std::string summarize(std::string_view s, size_t limit) {
  return summarize_stripped(strip_md(s), limit);
}

std::string tidy(std::string_view s) {
  static const Regex kEmDash(R"(\s+—\s+)");
  static const Regex kEnDash(R"(\s+–\s+)");
  static const Regex kSpaceBeforePunct(R"(\s+([,.;:!?]))");
  static const Regex kNewlines(R"(\n{3,})");
  std::string out = text::straighten_quotes(s);
  out = kEmDash.sub(out, " — ");
  out = kEnDash.sub(out, " — ");
  out = kSpaceBeforePunct.sub(out, "\\1");
  out = kNewlines.sub(out, "\n\n");
  return std::string(text::trim(out));
}

}  // namespace lucidity

LucidityOut Lucidity::distill(std::string_view raw) const {
  LucidityOut out;
  const std::string_view draft = text::trim(raw);
  if (draft.empty()) return out;
  const std::string title = first_heading(draft);
  const std::string stripped = lucidity::strip_md(draft);
  out.novice = lucidity::tidy(summarize_stripped(stripped, MAX_NOVICE_CHARS));
  out.sage = lucidity::tidy(sage_voice(stripped, title));
  out.guiding_question = guiding_question(draft, title);
  out.sources = extract_sources(draft);
  return out;
}

}  // namespace sg
