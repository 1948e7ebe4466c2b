#include "compose/resonance.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include "compose/fields.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/words.h"

namespace sg {
namespace {

using compose::string_field;

constexpr std::string_view kStoryMode = "story";
constexpr size_t kStoryMinWords = 280;
constexpr std::string_view kTale =
    "→ The tale stretches onward, its roots deep in the covenant, branches brushing the sky, "
    "and whispers guiding the seeker. Every season adds new rings of meaning, every ripple "
    "carries the lesson that patience is not waiting, but becoming. And so the myth unfolds, "
    "echoing across Rivoland.";
constexpr std::string_view kLeaf = "🍃";
constexpr std::string_view kLeafLine = "🍃 Its fruit is the yield of loyalty and quiet strength.";

struct Components {
  double coverage, cadence, diversity, consistency, length_fitness;
};

bool is_end_mark(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF1F' ||
         c == U'\uFF01';
}

struct TextCounts {
  size_t chars = 0;
  size_t sentences = 0;  // end marks, at least 1
};

TextCounts count_text(std::string_view s) {
  TextCounts t;
  size_t i = 0;
  while (i < s.size()) {
    if (is_end_mark(text::next_cp(s, i))) ++t.sentences;
    ++t.chars;
  }
  t.sentences = std::max<size_t>(t.sentences, 1);
  return t;
}

double coverage(std::string_view draft, const std::vector<std::string>& keywords) {
  if (draft.empty()) return 0.0;
  std::unordered_set<std::string> wanted;
  for (const auto& k : keywords) {
    if (!k.empty()) wanted.insert(text::lower(k));
  }
  if (wanted.empty()) return 0.7;
  auto tokens = word_tokens(draft);
  std::unordered_set<std::string> have(tokens.begin(), tokens.end());
  size_t hits = 0;
  for (const auto& w : wanted) hits += have.count(w);
  double div = static_cast<double>(std::max<size_t>(3, wanted.size()));
  return std::min(1.0, 0.4 + 0.6 * static_cast<double>(hits) / div);
}

bool is_hspace(std::string_view s, size_t i, size_t& len) {  // space, tab or U+00A0
  if (s[i] == ' ' || s[i] == '\t') { len = 1; return true; }
  if (static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
      static_cast<unsigned char>(s[i + 1]) == 0xA0) {
    len = 2;
    return true;
  }
  return false;
}

bool is_cadence_punct(char32_t c) {
  return c == U',' || c == U'.' || c == U'!' || c == U'?' || c == U';' || c == U':';
}

// Matches of \s+[,.!?;:]\s* without overlap: a whitespace run followed by a mark; the
// trailing whitespace belongs to the match.
size_t count_space_before_punct(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    size_t k = i;
    if (!text::is_space(text::next_cp(s, k))) { i = k; continue; }
    size_t j = k;
    while (j < s.size()) {
      size_t m = j;
      if (!text::is_space(text::next_cp(s, m))) break;
      j = m;
    }
    if (j == s.size()) break;
    size_t m = j;
    if (!is_cadence_punct(text::next_cp(s, m))) { i = j; continue; }
    ++n;
    while (m < s.size()) {
      size_t r = m;
      if (!text::is_space(text::next_cp(s, r))) break;
      m = r;
    }
    i = m;
  }
  return n;
}

// Runs of two or more spaces, tabs or no-break spaces.
size_t count_space_runs(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    size_t run = 0, len = 0;
    while (i < s.size() && is_hspace(s, i, len)) { i += len; ++run; }
    if (run >= 2) ++n;
    if (run == 0) ++i;
  }
  return n;
}

size_t count_newline_runs(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    size_t run = 0;
    while (i < s.size() && s[i] == '\n') { ++i; ++run; }
    if (run >= 3) ++n;
    if (run == 0) ++i;
  }
  return n;
}

double cadence(std::string_view draft, const TextCounts& t) {
  if (draft.empty()) return 0.0;
  const double penalty = 0.05 * static_cast<double>(count_space_before_punct(draft)) +
                         0.03 * static_cast<double>(count_space_runs(draft)) +
                         0.05 * static_cast<double>(count_newline_runs(draft));
  const double avg = static_cast<double>(t.chars) / static_cast<double>(t.sentences);
  const double fit = 1.0 - 0.5 * std::min(1.0, std::fabs(avg - 150.0) / 150.0);
  return std::clamp(0.9 * fit - penalty, 0.0, 1.0);
}

double diversity(const Json& sources) {
  if (!sources.is_array() || sources.empty()) return 0.5;
  std::unordered_set<std::string> docs, series;
  for (const Json& s : sources) {
    std::string_view id = string_field(s, "doc_id");
    docs.emplace(id);
    series.insert(text::prefix(id.substr(0, id.find('/')), 6));
  }
  docs.erase("");
  series.erase("");
  const double d = std::min(1.0, static_cast<double>(docs.size()) / 5.0);
  const double k = std::min(1.0, static_cast<double>(series.size()) / 3.0);
  return 0.5 * d + 0.5 * k;
}

double consistency(std::string_view draft, const TextCounts& t) {
  static const Regex kNegation(R"(\b(no|not|never|none|cannot|can't|won't|without)\b)",
                               Regex::I);
  if (draft.empty()) return 0.5;
  size_t negations = 0;
  for (size_t pos = 0; pos <= draft.size();) {
    auto m = kNegation.search(draft, pos);
    if (!m) break;
    ++negations;
    pos = m->end() > m->start() ? m->end() : m->end() + 1;
  }
  const double ratio = static_cast<double>(negations) / static_cast<double>(t.sentences);
  if (ratio <= 0.2) return 1.0;
  if (ratio >= 0.6) return 0.6;
  return 1.0 - (ratio - 0.2);
}

double length_fitness(size_t n) {
  const double x = static_cast<double>(n);
  if (n < 120) return 0.6 * x / 120.0;
  if (n > 2400) return std::max(0.6, 1.0 - (x - 2400.0) / 2400.0);
  return 1.0;
}

Components compute(std::string_view raw, const Json& sources,
                   const std::vector<std::string>& keywords, std::string_view mode) {
  std::string expanded;
  std::string_view draft = raw;
  if (mode == kStoryMode) {
    expanded = raw;
    if (text::split_ws(expanded).size() < kStoryMinWords) {
      expanded += "\n\n";
      expanded += kTale;
    }
    if (expanded.find(kLeaf) == std::string::npos) {
      expanded += "\n\n";
      expanded += kLeafLine;
    }
    draft = expanded;
  }
  const TextCounts t = count_text(draft);
  return Components{coverage(draft, keywords), cadence(draft, t), diversity(sources),
                    consistency(draft, t), length_fitness(t.chars)};
}

std::vector<std::string> keywords_of(const Json& hint) {
  std::vector<std::string> out;
  const Json* kw = compose::find_field(hint, "keywords");
  if (kw == nullptr || !kw->is_array()) return out;
  for (const Json& k : *kw) {
    if (k.is_string()) out.push_back(k.get<std::string>());
  }
  return out;
}

double weighted(const Components& c) {
  double sum = Resonance::W_COVERAGE * c.coverage + Resonance::W_CADENCE * c.cadence +
               Resonance::W_DIVERSITY * c.diversity + Resonance::W_CONSISTENCY * c.consistency +
               Resonance::W_LENGTH_FITNESS * c.length_fitness;
  return round_to(std::clamp(sum, 0.0, 1.0), 3);
}

Json as_json(const Components& c) {
  return Json{{"coverage", c.coverage},
              {"cadence", c.cadence},
              {"diversity", c.diversity},
              {"consistency", c.consistency},
              {"length_fitness", c.length_fitness}};
}

}  // namespace

double Resonance::score(std::string_view draft, const Json& sources, const Json& hint,
                        std::string_view mode) const {
  return weighted(compute(draft, sources, keywords_of(hint), mode));
}

double Resonance::score(std::string_view draft, const Json& sources, const Hint& hint,
                        std::string_view mode) const {
  return weighted(compute(draft, sources, hint.keywords, mode));
}

Json Resonance::explain(std::string_view draft, const Json& sources, const Json& hint,
                        std::string_view mode) const {
  return as_json(compute(draft, sources, keywords_of(hint), mode));
}

Json Resonance::explain(std::string_view draft, const Json& sources, const Hint& hint,
                        std::string_view mode) const {
  return as_json(compute(draft, sources, hint.keywords, mode));
}

}  // namespace sg
