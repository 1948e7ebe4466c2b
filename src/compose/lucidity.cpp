#include "compose/lucidity.h"

#include "util/regex.h"
#include "util/text.h"

namespace sg {
namespace {

constexpr std::string_view kDefaultTitle = "A reflection from the Stillglass";
constexpr std::string_view kMirror = "🪞 ";
constexpr std::string_view kMantra = "\n\n🌊 Steady breath. 🍃 Gentle focus. 🌀 Clear seeing.";
constexpr std::string_view kQuestionHead = "Which truth about ";
constexpr std::string_view kQuestionTail = " asks attention?";
constexpr std::string_view kNoSubject = "this";
constexpr std::string_view kEllipsis = "…";

bool is_end_mark(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF1F' ||
         c == U'\uFF01';
}

// Every match of [^.!?。？！\n]+(?:[.!?。？！]+|$), left to right, untrimmed. Written by hand
// because the pattern retries every start inside a line that has no end mark, which is
// quadratic in the line's length; the scan below skips such a line at once.
std::vector<std::string_view> sentence_matches(std::string_view s) {
  std::vector<std::string_view> out;
  size_t p = 0;
  while (p < s.size()) {
    size_t q = p;
    char32_t c = text::next_cp(s, q);
    if (c == U'\n' || is_end_mark(c)) { p = q; continue; }
    // The body runs to the first end mark, newline or end of text.
    size_t body_end = q;
    char32_t stop = 0;
    while (body_end < s.size()) {
      size_t k = body_end;
      char32_t d = text::next_cp(s, k);
      if (d == U'\n' || is_end_mark(d)) { stop = d; break; }
      body_end = k;
    }
    if (body_end == s.size()) {
      out.push_back(s.substr(p));
      break;
    }
    if (stop != U'\n') {
      size_t end = body_end;
      while (end < s.size()) {
        size_t k = end;
        if (!is_end_mark(text::next_cp(s, k))) break;
        end = k;
      }
      out.push_back(s.substr(p, end - p));
      p = end;
      continue;
    }
    // A newline: "$" still matches when it is the text's last character.
    if (body_end + 1 == s.size()) out.push_back(s.substr(p, body_end - p));
    p = body_end + 1;
  }
  return out;
}

bool ends_with_end_mark(std::string_view s) {
  if (s.empty()) return false;
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  size_t k = i;
  return is_end_mark(text::next_cp(s, k));
}

std::string first_heading(std::string_view draft) {
  static const Regex kHashes(R"(^#+\s*)");
  for (const auto& line : text::split_lines(draft)) {
    std::string_view t = text::trim(line);
    if (!t.empty() && t.front() == '#') return kHashes.sub(t, "", 1);
  }
  return {};
}

std::vector<std::string> extract_sources(std::string_view draft) {
  static const Regex kHeading(R"(^(\*\*)?sources consulted(\*\*)?$)", Regex::I);
  static const Regex kBullet(R"(^[-*•]\s+)");
  std::vector<std::string> out;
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

std::string sage_voice(std::string_view draft, std::string_view title) {
  std::string summary =
      lucidity::summarize(lucidity::strip_md(draft), Lucidity::SAGE_SUMMARY_CHARS);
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
  static const Regex kBreaks(R"([。\n.!?]+)");
  const std::string stripped = strip_md(s);
  std::vector<std::string> out;
  auto matches = sentence_matches(stripped);
  if (!matches.empty()) {
    for (auto m : matches) {
      std::string_view t = text::trim(m);
      if (!t.empty()) out.emplace_back(t);
    }
    return out;
  }
  for (const auto& piece : kBreaks.split(stripped)) {
    std::string_view t = text::trim(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string summarize(std::string_view s, size_t limit) {
  std::string out;
  size_t taken = 0, running = 0;
  for (auto& sentence : sentences(s)) {
    if (!ends_with_end_mark(sentence)) sentence += ".";
    const size_t add = text::length(sentence) + (taken > 0 ? 1 : 0);
    if (running + add > limit) break;
    if (taken > 0) out += " ";
    out += sentence;
    running += add;
    ++taken;
    if (running >= limit) break;
  }
  if (taken > 0) return out;
  std::string base = strip_md(s);
  if (text::length(base) <= limit) return base;
  return text::prefix(base, limit - 1) + std::string(kEllipsis);
}

std::string tidy(std::string_view s) {
  static const Regex kEmDash(R"(\s+—\s+)");
  static const Regex kEnDash(R"(\s+–\s+)");
  static const Regex kSpaceBeforePunct(R"(\s+([,.;:!?]))");
  static const Regex kNewlines(R"(\n{3,})");
  std::string out(s);
  out = text::replace_all(out, "\u201C", "\"");
  out = text::replace_all(out, "\u201D", "\"");
  out = text::replace_all(out, "\u2019", "'");
  out = text::replace_all(out, "\u2018", "'");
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
  out.novice = lucidity::tidy(lucidity::summarize(draft, MAX_NOVICE_CHARS));
  out.sage = lucidity::tidy(sage_voice(draft, title));
  out.guiding_question = guiding_question(draft, title);
  out.sources = extract_sources(draft);
  return out;
}

}  // namespace sg
