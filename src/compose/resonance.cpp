/*
 * Scores a draft by computing five components from its text, the retrieval sources and the hint
 * keywords, then weighting them with the Resonance constants. compute first builds the text that
 * is scored. In story mode it appends a fixed tale when the draft has fewer than 280
 * whitespace-separated words, and a leaf line when no leaf is present, so the padded text is what
 * gets measured. count_text gathers character, sentence and spacing counts in one pass, and
 * cadence, consistency and length fitness all share them. score returns the clamped weighted sum
 * rounded to 3 decimals; explain returns the unrounded components.
 */
#include "compose/resonance.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "compose/fields.h"
#include "compose/scan.h"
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

// Everything cadence, consistency and length fitness count, gathered in one pass.
struct TextCounts {
  size_t chars = 0;
  size_t sentences = 0;           // end marks, at least 1
  size_t space_before_punct = 0;  // matches of \s+[,.!?;:]\s*, without overlap
  size_t space_runs = 0;          // runs of two or more spaces, tabs or no-break spaces
  size_t newline_runs = 0;        // runs of three or more newlines
};

bool is_cadence_punct(char32_t c) {
  return c == U',' || c == U'.' || c == U'!' || c == U'?' || c == U';' || c == U':';
}

// Walks the text once by code point. A space run is counted when two or more horizontal spaces
// end, and a newline run when three or more newlines end; the two counters reset independently.
// The state machine counts a mark with its trailing whitespace as one match, so "a , ." counts 1,
// not 2: the space after ',' stays in kTrailing and '.' is never reached from kLeading.
TextCounts count_text(std::string_view s) {
  TextCounts t;
  // Matching state of \s+[,.!?;:]\s*: outside, inside the leading whitespace, or inside the
  // whitespace that a match takes after its mark.
  enum { kOutside, kLeading, kTrailing } state = kOutside;
  size_t hspace = 0, newlines = 0;
  size_t i = 0;
  while (i < s.size()) {
    const char32_t c = compose::next_cp(s, i);
    ++t.chars;
    if (compose::is_end_mark(c)) ++t.sentences;
    if (c == U' ' || c == U'\t' || c == U'\u00A0') {
      ++hspace;
    } else {
      t.space_runs += hspace >= 2 ? 1 : 0;
      hspace = 0;
    }
    if (c == U'\n') {
      ++newlines;
    } else {
      t.newline_runs += newlines >= 3 ? 1 : 0;
      newlines = 0;
    }
    const bool ws = compose::is_space(c);
    if (state == kLeading && !ws) {
      if (is_cadence_punct(c)) {
        ++t.space_before_punct;
        state = kTrailing;
      } else {
        state = kOutside;
      }
    } else if (ws && state == kOutside) {
      state = kLeading;
    } else if (!ws) {
      state = kOutside;
    }
  }
  // Runs that reach the end of the text are never closed inside the loop, so they are counted
  // here.
  t.space_runs += hspace >= 2 ? 1 : 0;
  t.newline_runs += newlines >= 3 ? 1 : 0;
  // A text with no end mark counts as one sentence, which keeps the divisions in cadence and
  // consistency off zero.
  t.sentences = std::max<size_t>(t.sentences, 1);
  return t;
}

// Keywords are lower-cased and deduplicated, and each counts at most once when it equals a token
// from word_tokens. The divisor is at least 3, so 1 of 2 keywords hit gives 0.4 + 0.6/3 = 0.6 and
// 2 of 2 gives 0.8; only three or more keywords, all hit, reach 1.0. With no usable keywords the
// result is a flat 0.7.
double coverage(std::string_view draft, const std::vector<std::string>& keywords) {
  if (draft.empty()) return 0.0;
  std::vector<std::string> wanted;
  for (const auto& k : keywords) {
    if (k.empty()) continue;
    std::string w = text::lower(k);
    if (std::find(wanted.begin(), wanted.end(), w) == wanted.end()) wanted.push_back(std::move(w));
  }
  if (wanted.empty()) return 0.7;
  std::vector<bool> hit(wanted.size(), false);
  for (const auto& token : word_tokens(draft)) {
    for (size_t k = 0; k < wanted.size(); ++k) hit[k] = hit[k] || token == wanted[k];
  }
  const auto hits = static_cast<double>(std::count(hit.begin(), hit.end(), true));
  const double div = static_cast<double>(std::max<size_t>(3, wanted.size()));
  return std::min(1.0, 0.4 + 0.6 * hits / div);
}

double cadence(std::string_view draft, const TextCounts& t) {
  if (draft.empty()) return 0.0;
  const double penalty = 0.05 * static_cast<double>(t.space_before_punct) +
                         0.03 * static_cast<double>(t.space_runs) +
                         0.05 * static_cast<double>(t.newline_runs);
  const double avg = static_cast<double>(t.chars) / static_cast<double>(t.sentences);
  // Fit is 1.0 at 150 characters per sentence and falls linearly to 0.5 at 0 or 300 and beyond.
  // For example, 600 characters in 2 sentences gives an average of 300, a fit of 0.5 and 0.45
  // before penalties, so cadence never exceeds 0.9.
  const double fit = 1.0 - 0.5 * std::min(1.0, std::fabs(avg - 150.0) / 150.0);
  return std::clamp(0.9 * fit - penalty, 0.0, 1.0);
}

// Sorts and deduplicates `keys` in place, then leaves the empty string out of the count, so
// missing ids add nothing.
size_t distinct_non_empty(std::vector<std::string_view>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return static_cast<size_t>(std::count_if(keys.begin(), keys.end(),
                                           [](std::string_view k) { return !k.empty(); }));
}

// A non-array or empty list scores 0.5. A series is the id's part before the first '/', or the
// whole id if it has none, cut to six characters. For example, ids alpha/1, alpha/2 and beta/x
// give 3/5 = 0.6 for documents and 2/3 for series, about 0.633 in total.
double diversity(const Json& sources) {
  if (!sources.is_array() || sources.empty()) return 0.5;
  std::vector<std::string_view> docs, series;
  docs.reserve(sources.size());
  series.reserve(sources.size());
  for (const Json& s : sources) {
    std::string_view id = string_field(s, "doc_id");
    docs.push_back(id);
    std::string_view head = id.substr(0, id.find('/'));
    series.push_back(head.substr(0, text::byte_offset(head, 6)));
  }
  const double d = std::min(1.0, static_cast<double>(distinct_non_empty(docs)) / 5.0);
  const double k = std::min(1.0, static_cast<double>(distinct_non_empty(series)) / 3.0);
  return 0.5 * d + 0.5 * k;
}

// Counts case-insensitive, whole-word negations per sentence. Ratios of 0.2 or less score 1.0,
// ratios of 0.6 or more score 0.6, and a ratio of 0.4 scores 0.8.
double consistency(std::string_view draft, const TextCounts& t) {
  static const Regex kNegation(R"(\b(no|not|never|none|cannot|can't|won't|without)\b)",
                               Regex::I);
  if (draft.empty()) return 0.5;
  size_t negations = 0;
  for (size_t pos = 0; pos <= draft.size();) {
    auto m = kNegation.search(draft, pos);
    if (!m) break;
    ++negations;
    // Steps one byte past an empty match so the search always moves forward.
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
  // `expanded` must live in this scope because `draft` may view it until every component has been
  // computed.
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

// A missing or non-array `keywords` field, or non-string entries, yield nothing, which makes
// coverage take its flat 0.7 path.
std::vector<std::string> keywords_of(const Json& hint) {
  std::vector<std::string> out;
  const Json* kw = compose::find_field(hint, "keywords");
  if (kw == nullptr || !kw->is_array()) return out;
  for (const Json& k : *kw) {
    if (k.is_string()) out.push_back(k.get<std::string>());
  }
  return out;
}

// The five weights add up to 1.0, so the sum already lies in [0, 1] for components in range; the
// clamp keeps it there.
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

// The Json overloads pull the keywords out of the hint map, the Hint overloads take them directly,
// and all four go through compute, so score and explain agree.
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
