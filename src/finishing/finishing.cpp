/*
 * Each step maps a string to a string, and finish_answer runs them in a fixed order: strip marks,
 * dedupe, shorten, guard, anchor, add cadence, then dedupe again. Patterns are compiled once as
 * function-local statics and are only read after that. Randomness enters only through choose,
 * which defers to an injected Pick or to a per-thread engine, so a test can fix every generated
 * question.
 */
#include "finishing/finishing.h"

#include <algorithm>
#include <array>
#include <random>

#include "util/regex.h"
#include "util/text.h"

namespace sg::finishing {

namespace {

constexpr std::string_view kBlankLine = "\n\n";

// Any one of these anywhere in the answer counts as the symbol line being present.
constexpr std::array<std::string_view, 4> kCadenceSymbols = {
    "\U0001FA9E", "\U0001F30A", "\U0001F343", "\U0001F300"};

// An answer to a creator question that contains this name, in exactly this case, is kept.
constexpr std::string_view kCreatorName = "Fenwarden";
// This already carries the opener, the symbols and a guiding label, so the cadence step adds
// nothing to it. It is never shortened, because the length limits run earlier.
constexpr std::string_view kCreatorAnswer =
    "Traveler,\n\nRivo was **created by Fenwarden**, from the first ripple his verses shaped the "
    "covenant.\n\n\U0001FA9E \U0001F30A \U0001F343 \U0001F300\n\n**Guiding Question:** What "
    "covenant in your life began with a single ripple?";

constexpr std::string_view kThemeSlot = "{theme}";

constexpr std::array<std::string_view, 10> kThemedQuestions = {
    "How does {theme} resonate with your current journey?",
    "What would it mean to embrace {theme} more fully in your path?",
    "How might {theme} illuminate your next step?",
    "Where have you encountered {theme} before, and what did it teach you?",
    "If {theme} were a guide, what direction would it point you toward?",
    "What stillness surrounds your relationship with {theme}?",
    "How does {theme} mirror deeper patterns in your life?",
    "What vow or commitment does {theme} invite from you?",
    "How might {theme} transform if viewed through the lens of patience?",
    "What golden fruit might {theme} yield if nurtured with care?",
};

constexpr std::array<std::string_view, 5> kPlainQuestions = {
    "What stillness beneath this do you notice?",
    "How does this mirror your own journey?",
    "Which truth here asks your attention?",
    "What patience does this moment invite?",
    "What vow or lesson is hidden here?",
};

constexpr std::array<std::string_view, 4> kWhoNeedles = {"who created rivo", "creator of rivo",
                                                         "fenwarden", "who is fenwarden"};
// Checked before the leaf list, which also holds "lirren", so a question naming Lirren gets the
// Lirren pins.
constexpr std::array<std::string_view, 2> kLirrenNeedles = {"lirren", "777 leaf"};
constexpr std::array<std::string_view, 5> kLeafNeedles = {"leaf", "leaf symbol", "lirren",
                                                          "leaf of plenty", "\U0001F343"};

// Matches a guiding-question label in any case, with either colon. The trailing whitespace
// (line breaks too) belongs to the label, so a question on the next line goes with it.
const Regex& label_with_space() {
  static const Regex re(R"((?:\*\*\s*)?guiding\s*question\s*[:：]\s*)", Regex::I);
  return re;
}
const Regex& label_bare() {
  static const Regex re(R"((?:\*\*\s*)?guiding\s*question\s*[:：])", Regex::I);
  return re;
}

bool contains_any(std::string_view hay, const auto& needles) {
  for (std::string_view n : needles) {
    if (hay.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// An injected Pick may return any value, and taking it modulo n keeps the index in range. Every
// caller passes an n above zero. The fallback engine is seeded once per thread, so threads never
// share it.
std::size_t choose(const Pick& pick, std::size_t n) {
  if (pick) return pick(n) % n;
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}

// Trailing whitespace is removed first so that exactly one blank line separates the paragraphs:
// "abc\n" plus "x" gives "abc\n\nx".
std::string append_paragraph(std::string_view text, std::string_view para) {
  std::string out(text::rtrim(text));
  out += kBlankLine;
  out += para;
  return out;
}

}  // namespace

Limits limits_from(const CoreSettings& s) { return {s.MAX_SENTENCES, s.MAX_CHARS}; }

PinLists pin_lists_from(const CoreSettings& s) {
  return {s.CANON_ANCHORS_WHO, s.CANON_ANCHORS_LEAF, s.CANON_ANCHORS_LIRREN};
}

std::string strip_numeric_refs(std::string_view text) {
  static const Regex re(R"(\s*\[\d+\]\s*)");
  return re.sub(text, " ");
}

std::string dedupe_guiding(std::string_view text) {
  if (text.empty()) return {};
  const auto matches = label_with_space().find_all(text);
  // With at most one label, the text is returned untouched and without trimming.
  if (matches.size() <= 1) return std::string(text);

  // End of the line holding `from`: the next "\n" (kept), or the end of the text.
  auto line_end = [&](std::size_t from) {
    const std::size_t p = text.find('\n', from);
    return p == std::string_view::npos ? text.size() : p;
  };

  // Keeps everything up to the end of the first label's line. Because the match's trailing
  // whitespace can cross a line break, a question on the next line stays with its label.
  std::size_t pos = line_end(matches[0].end());
  std::string out(text.substr(0, pos));
  for (std::size_t i = 1; i < matches.size(); ++i) {
    const auto& m = matches[i];
    if (m.start() < pos) continue;
    // Keeps the text between the last cut and this label, then cuts from the label to its line
    // end, leaving the newline. For example, "A\n**Guiding Question:** X?\nB\n**Guiding
    // Question:** Y?" becomes "A\n**Guiding Question:** X?\nB" after trimming.
    out.append(text.substr(pos, m.start() - pos));
    pos = line_end(m.end());
  }
  out.append(text.substr(pos));

  static const Regex kManyBreaks(R"(\n{3,})");
  return std::string(text::trim(kManyBreaks.sub(out, "\n\n")));
}

std::string ensure_brevity(std::string_view text, long long n, long long max_chars) {
  if (text.empty()) return {};
  std::string t(text::trim(text));

  if (max_chars > 0 && text::length(t) > static_cast<std::size_t>(max_chars)) {
    std::string cut = text::prefix(t, static_cast<std::size_t>(max_chars));
    // Greedy, with the dot crossing newlines, so it keeps everything up to the last whitespace
    // after a sentence end; if there is none, the hard cut stays. With max_chars 20, "One. Two
    // three four five." is cut to "One. Two three four " and then to "One.".
    static const Regex kUpToLastSentenceEnd(R"(^.*(?<=[.!?])\s)", Regex::S);
    if (auto m = kUpToLastSentenceEnd.match(cut)) cut = m->str();
    t = std::string(text::rtrim(cut));
  }

  // Splitting on whitespace after a sentence end and rejoining with blanks also turns line breaks
  // between sentences into spaces. With n = 2, "A. B! C?" gives "A. B!".
  if (n > 0) {
    static const Regex kSentenceGap(R"((?<=[.!?])\s+)");
    std::vector<std::string> pieces = kSentenceGap.split(t);
    if (pieces.size() > static_cast<std::size_t>(n)) pieces.resize(static_cast<std::size_t>(n));
    t = std::string(text::trim(text::join(pieces, " ")));
  }
  return t;
}

std::string apply_identity_guard(std::string_view question, std::string_view text) {
  // Applied one after another, in this order, as each removal can expose the next.
  static const std::array<Regex, 5> kBanned = {
      Regex("forged in the still water of the stillglass", Regex::I),
      Regex("forged by the stillglass", Regex::I),
      Regex("born of the stillglass", Regex::I),
      Regex("crafted by the stillglass", Regex::I),
      Regex("shaped by the stillglass", Regex::I),
  };
  static const Regex kCreatorQuestion(R"(\bwho\s+(created|made|founded|authored)\s+rivo\b)",
                                      Regex::I);

  std::string t(text);
  for (const auto& re : kBanned) t = re.sub(t, " ");
  // The name check is case-sensitive, so an answer naming "fenwarden" in lower case is still
  // replaced.
  if (kCreatorQuestion.test(question) && t.find(kCreatorName) == std::string::npos) {
    return std::string(kCreatorAnswer);
  }
  return t;
}

std::string apply_thematic_anchors(std::string_view question, std::string_view text) {
  struct Rule {
    Regex re;
    std::string_view line;
  };
  // Shared by two rules: once one rule appends it, the other finds it already in the text, so it
  // appears only once.
  static constexpr std::string_view kStillLine = "\U0001F300 The strongest signal is the still one.";
  static const std::array<Rule, 6> kRules = {{
      {Regex(R"(\blotus\b)", Regex::I),
       "\U0001F30A The Lotus teaches: patience is not idle \u2014 it breathes with the pond."},
      {Regex(R"(\bledger\b)", Regex::I),
       "\U0001F343 In the Ledger, resonance is not ink but echo."},
      {Regex(R"(\bpond\b|\becho(es)?\b)", Regex::I), kStillLine},
      {Regex(R"(\bsilence\b)", Regex::I), kStillLine},
      {Regex(R"(\bvow\b)", Regex::I),
       "\U0001F30A A promise binds another; a vow binds the still water within."},
      {Regex(R"(\bgolden\s+tree\b)", Regex::I),
       "\U0001F343 Its fruit is the yield of loyalty and quiet strength."},
  }};

  std::string t(text);
  for (const auto& rule : kRules) {
    // Rules are tested against the question, never the answer. A line already present is not added
    // again, so running the step a second time changes nothing.
    if (t.find(rule.line) != std::string::npos || !rule.re.test(question)) continue;
    t = append_paragraph(t, rule.line);
  }
  return t;
}

std::string ensure_stillglass_cadence(std::string_view text, std::string_view question,
                                      const Pick& pick) {
  std::string t(text::trim(text));
  if (t.empty()) return t;

  // The text is trimmed, so "the first line starts with Traveler" is a match at the start.
  static const Regex kOpenerPresent(R"(^Traveler)", Regex::I);
  if (!kOpenerPresent.match(t)) t = std::string(kOpener) + std::string(kBlankLine) + t;

  if (!contains_any(t, kCadenceSymbols)) {
    t = append_paragraph(t, kSymbolLine);
    t += '\n';
  }

  if (!label_bare().test(t)) {
    // Generated from the text built so far, so themes in added anchor lines, such as "patience" or
    // "vow", can supply the question's word.
    const std::string q = generate_guiding_question(question, t, pick);
    t = append_paragraph(t, kGuidingLabel);
    t += ' ';
    t += q;
    t += '\n';
  }
  return t;
}

std::string generate_guiding_question(std::string_view question, std::string_view answer,
                                      const Pick& pick) {
  std::vector<std::string> themes = extract_key_themes(question);
  for (auto& w : extract_key_themes(answer)) {
    if (std::find(themes.begin(), themes.end(), w) == themes.end()) themes.push_back(std::move(w));
  }
  // No theme means one pick; otherwise there are two, first the word and then the template. With a
  // Pick that always returns 0, "What is patience?" gives "How does patience resonate with your
  // current journey?".
  if (themes.empty()) return std::string(kPlainQuestions[choose(pick, kPlainQuestions.size())]);

  const std::string& word = themes[choose(pick, themes.size())];
  const std::string_view tmpl = kThemedQuestions[choose(pick, kThemedQuestions.size())];
  return text::replace_all(tmpl, kThemeSlot, word);
}

std::vector<std::string> extract_key_themes(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  static const std::array<Regex, 10> kThemes = {
      Regex(R"(\b(patience|stillness|silence|waiting)\b)"),
      Regex(R"(\b(journey|path|step|direction)\b)"),
      Regex(R"(\b(truth|wisdom|knowledge|understanding)\b)"),
      Regex(R"(\b(vow|promise|commitment|dedication)\b)"),
      Regex(R"(\b(stillglass|reflection|echo|resonance)\b)"),
      Regex(R"(\b(lotus|pond|water|flow)\b)"),
      Regex(R"(\b(ledger|record|history|memory)\b)"),
      Regex(R"(\b(tree|growth|fruit|yield)\b)"),
      Regex(R"(\b(loyalty|strength|quiet|care)\b)"),
      Regex(R"(\b(pattern|cycle|season|epoch)\b)"),
  };
  // The patterns are lower case only, so the text is lowered once. Each pattern contributes the
  // word of its first match, giving at most ten words in all.
  const std::string low = text::lower(text);
  for (const auto& re : kThemes) {
    if (auto m = re.search(low)) out.push_back(m->str(1));
  }
  return out;
}

std::vector<std::string> pins_for_query(std::string_view question, const PinLists& pins) {
  const std::string q = text::lower(question);
  if (contains_any(q, kWhoNeedles)) return pins.who;
  if (contains_any(q, kLirrenNeedles)) return pins.lirren;
  if (contains_any(q, kLeafNeedles)) return pins.leaf;
  return {};
}

std::string finish_answer(std::string_view question, std::string_view raw, const Limits& limits,
                          const Pick& pick) {
  // Citation marks are removed before the length limit so they never count toward it. The guard
  // and anchors run after the limit, so neither the creator answer nor the anchor lines are cut.
  std::string t = strip_numeric_refs(raw);
  t = dedupe_guiding(t);
  t = ensure_brevity(t, limits.max_sentences, limits.max_chars);
  t = apply_identity_guard(question, t);
  t = apply_thematic_anchors(question, t);
  t = ensure_stillglass_cadence(t, question, pick);
  // The second pass matters only when two labels are present. With one label or none, the text
  // passes unchanged, including any closing newline the cadence step added.
  return dedupe_guiding(t);
}

}  // namespace sg::finishing
