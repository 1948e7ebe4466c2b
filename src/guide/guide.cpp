/*
 * Turns a raw question into a GuardResult through a fixed chain: whitespace is collapsed, a
 * leading greeting is stripped, quotes become ASCII and lore names are rewritten to one canonical
 * spelling. Intent and depth come from substring tests on the lower-cased canonical text, and the
 * intent then picks the preferred series and the prompt template. The refined query is the
 * canonical text, or the collapsed original when too little is left, with alias variants appended;
 * keywords and the prompt subject are drawn from it. All tables are function-local statics built
 * on first use and only read afterwards.
 */
#include "guide/guide.h"

#include <algorithm>
#include <array>

#include "util/regex.h"
#include "util/text.h"
#include "util/words.h"

namespace sg {

namespace {

// Lists are cut to this many after sorting, so the entries kept are the first twelve in byte
// order, not the most relevant ones.
constexpr size_t kMaxKeywords = 12;
constexpr size_t kMaxPromptWords = 12;
// A canonical query shorter than this falls back to the space-normalised text in Guide::guard.
constexpr size_t kMinRefinedChars = 4;
// Fills {subj} when the query names no lore term, giving e.g. "Which truth about this asks
// attention?".
constexpr std::string_view kNoSubject = "this";

// Typographic quotes become their ASCII forms so that later patterns see one spelling.
std::string ascii_quotes(std::string_view s) {
  // Text without that lead pair cannot hold any of the four quotes, so it is copied without the
  // per-byte loop.
  if (s.find("\xE2\x80") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // The bound check ensures all three bytes are present; other sequences with the same lead
    // pair, and a cut-off one at the end, are copied unchanged.
    if (i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x80') {
      const char c = s[i + 2];
      if (c == '\x9C' || c == '\x9D') {  // U+201C, U+201D
        out += '"';
        i += 3;
        continue;
      }
      if (c == '\x98' || c == '\x99') {  // U+2018, U+2019
        out += '\'';
        i += 3;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

struct CanonRow {
  Regex re;
  std::string_view repl;
};

// Rows run in order, each on the output of the previous one: "leaf of plenty 1" becomes "Lirren 1"
// and then "Lirren1". Any casing matches, so "EPOCH3" becomes "Epoch 3".
const std::array<CanonRow, 8>& canon_rows() {
  static const std::array<CanonRow, 8> rows = {{
      {Regex(R"(\bleaf of plenty\b)", Regex::I), "Lirren"},
      {Regex(R"(\blirren\s*1\b|\blirren-?1\b|\blirren_one\b)", Regex::I), "Lirren1"},
      {Regex(R"(\bpatience\b)", Regex::I), "PATIENCE"},
      {Regex(R"(\bepoch\s*([1-9])\b)", Regex::I), "Epoch \\1"},
      {Regex(R"(\bmossel\b)", Regex::I), "Mossel"},
      {Regex(R"(\breed\s*mend\b)", Regex::I), "Reedmend"},
      {Regex(R"(\brune\s*([0-9])\b)", Regex::I), "Rune \\1"},
      {Regex(R"(\brivo\s*land\b|\brivoland\b)", Regex::I), "Rivoland"},
  }};
  return rows;
}

struct IntentRule {
  std::string_view intent;
  std::vector<std::string_view> phrases;
};

// First rule with any phrase present wins; the spaces inside the phrases are deliberate.
const std::vector<IntentRule>& intent_rules() {
  // "what is x vs y" yields "define", because the define rule is tested before compare.
  static const std::vector<IntentRule> rules = {
      {"guide", {" how do i ", " how to ", "steps", "checklist", "guide "}},
      {"define", {"what is", "define", "definition", "explain ", "meaning of"}},
      {"compare", {" vs ", " versus ", "difference between", "compare"}},
      {"troubleshoot",
       {"error", "issue", "broken", "doesn't work", "not working", "hangs"}},
  };
  return rules;
}
constexpr std::string_view kDefaultIntent = "ask";

constexpr std::array<std::string_view, 4> kDeepWords = {"deep", "research", "long answer",
                                                        "detailed"};

struct SeriesRow {
  std::string_view intent;
  std::vector<std::string> series;
};

const std::vector<SeriesRow>& series_hints() {
  static const std::vector<SeriesRow> rows = {
      {"define", {"RIVO_QA", "RIVO_F", "RIVO_L"}},
      {"ask", {"RIVO_L", "RIVO_QA", "RIVO_QL"}},
      {"guide", {"RIVO_F", "RIVO_QA", "RIVO_L"}},
      {"compare", {"RIVO_QA", "RIVO_L"}},
      {"troubleshoot", {"RIVO_QA", "RIVO_F"}},
  };
  return rows;
}

struct AliasRow {
  std::string_view key;
  std::vector<std::string_view> variants;
};

const std::vector<AliasRow>& alias_rows() {
  static const std::vector<AliasRow> rows = {
      {"rivoland", {"rivoland", "rivo land", "rivo"}},
      {"lirren", {"lirren", "leaf of plenty"}},
      {"lirren1", {"lirren1", "lirren 1", "lirren-1", "777", "vessa"}},
      {"mossel", {"mossel", "measure of seasons", "e3", "yield"}},
      {"epoch", {"epoch", "e1", "e2", "e3", "e4", "e5"}},
      {"stillglass", {"stillglass", "cadence", "guiding question"}},
      {"rune", {"rune 1", "rune 2", "rune 3", "rune 4"}},
  };
  return rows;
}

// Extras are stored lower-cased already: they are only ever added lower-cased.
const std::vector<AliasRow>& keyword_extras() {
  static const std::vector<AliasRow> rows = {
      {"lirren1", {"lirren1", "777", "burn", "vessa"}},
      {"lirren", {"lirren", "leaf of plenty", "vessa"}},
      {"mossel", {"mossel", "measure of seasons", "e3", "yield"}},
      {"patience", {"patience", "amber coffer", "vault", "drip"}},
      {"epoch", {"epoch", "e1", "e2", "e3", "e4", "e5"}},
      {"rune", {"rune 1", "rune 2", "rune 3", "rune 4"}},
      {"stillglass", {"stillglass", "cadence", "guiding question"}},
      {"rivoland", {"rivoland", "rivo", "scrolls", "stillglass"}},
  };
  return rows;
}

constexpr std::array<std::string_view, 3> kWorldKeywords = {"rivoland", "rivo land", "rivo"};

struct PromptRow {
  std::string_view intent;
  std::string_view tmpl;
};

// The last entry must stay the "ask" template, since curiosity starts from kPrompts.back() as its
// default.
constexpr std::array<PromptRow, 5> kPrompts = {{
    {"guide", "What is your next step with {subj}?"},
    {"define", "What about {subj} matters right now?"},
    {"compare", "What truly differs beneath the names?"},
    {"troubleshoot", "What\u2019s the smallest failing part to test?"},
    {"ask", "Which truth about {subj} asks attention?"},
}};

// unique removes only adjacent duplicates, so the sort must come first; the cap is applied after
// de-duplication, so repeats take no slot.
void sort_unique_cut(std::vector<std::string>& v, size_t cap) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  if (v.size() > cap) v.resize(cap);
}

}  // namespace

namespace guide {

std::string normalize_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t cp = text::next_cp(s, i);
    if (text::is_space(cp)) {
      gap = !out.empty();  // leading whitespace is dropped, trailing is never flushed
      continue;
    }
    if (gap) {
      out += ' ';
      gap = false;
    }
    // The code point's own bytes are copied, so non-space text keeps its original encoding.
    out.append(s.substr(start, i - start));
  }
  return out;
}

std::string canonicalize(std::string_view q0) {
  // Anchored, so only one greeting at the very start goes: "Hello: what is lirren 1" becomes "what
  // is Lirren1", while "hey, hi there" keeps "hi there".
  static const Regex kGreeting(R"(^(hey|hi|hello|brother)\b[:,]?\s*)", Regex::I);
  std::string_view rest = q0;
  if (auto m = kGreeting.match(q0)) rest = q0.substr(m->end());
  std::string t = ascii_quotes(rest);
  for (const auto& row : canon_rows()) t = row.re.sub(t, row.repl);
  return normalize_spaces(t);
}

std::string intent_of(std::string_view q1) {
  const std::string low = text::lower(q1);
  for (const auto& rule : intent_rules()) {
    for (auto phrase : rule.phrases) {
      if (low.find(phrase) != std::string::npos) return std::string(rule.intent);
    }
  }
  return std::string(kDefaultIntent);
}

std::string depth_hint(std::string_view q1) {
  const std::string low = text::lower(q1);
  // Plain substring tests, so "researcher" also counts as deep.
  for (auto w : kDeepWords) {
    if (low.find(w) != std::string::npos) return "deep";
  }
  return "normal";
}

std::vector<std::string> series_for_intent(std::string_view intent) {
  const SeriesRow* fallback = nullptr;
  for (const auto& row : series_hints()) {
    if (row.intent == intent) return row.series;
    if (row.intent == kDefaultIntent) fallback = &row;
  }
  return fallback->series;
}

std::string expand_aliases(std::string_view text) {
  const std::string low = text::lower(text);
  std::vector<std::string> found;
  for (const auto& row : alias_rows()) {
    // A row fires when its key is a substring of the lower-cased text, and all its variants are
    // appended, even ones like "e3" that another row also adds.
    if (low.find(row.key) == std::string::npos) continue;
    for (auto v : row.variants) found.emplace_back(v);
  }
  std::string out(text);
  if (found.empty()) return out;
  // The cap equals the size, so this only sorts and de-duplicates: "Lirren1" fires both lirren
  // rows and appends "777 leaf of plenty lirren lirren 1 lirren-1 lirren1 vessa".
  sort_unique_cut(found, found.size());
  out += ' ';
  out += text::join(found, " ");
  return out;
}

std::vector<std::string> expand_keywords(std::string_view refined_query) {
  std::vector<std::string> kw = word_tokens(refined_query);
  const std::string low = text::lower(refined_query);
  for (const auto& row : keyword_extras()) {
    if (low.find(row.key) == std::string::npos) continue;
    for (auto v : row.variants) kw.emplace_back(v);
  }
  sort_unique_cut(kw, kMaxKeywords);
  return kw;
}

std::string curiosity(std::string_view refined_query, std::string_view intent) {
  static const Regex kSubject(
      R"(\b(Lirren1|Lirren|PATIENCE|Mossel|Epoch\s*[1-9]|Rune\s*[1-9]|Stillglass|Rivoland)\b)",
      Regex::I);
  std::string subject(kNoSubject);
  // The first lore name in the refined query becomes the subject, in the casing it has there;
  // "Stillglass" is matched although no canonical rule produces it.
  if (auto m = kSubject.search(refined_query)) subject = m->str(1);

  std::string_view tmpl = kPrompts.back().tmpl;  // "ask"
  for (const auto& p : kPrompts) {
    if (p.intent == intent) tmpl = p.tmpl;
  }
  const std::string filled = text::replace_all(tmpl, "{subj}", subject);
  // The trailing question marks are stripped before words are counted and one is added back, so a
  // cut at twelve words still ends in a single "?"; "Epoch 3" counts as two words.
  const std::string_view bare = text::rstrip_chars(text::trim(filled), "?");
  std::vector<std::string> words = text::split_ws(bare);
  if (words.size() > kMaxPromptWords) words.resize(kMaxPromptWords);
  return text::join(words, " ") + "?";
}

}  // namespace guide

GuardResult Guide::guard(std::string_view query, const Json& /*user_ctx*/) const {
  const std::string q0 = guide::normalize_spaces(query);
  const std::string q1 = guide::canonicalize(q0);

  GuardResult r;
  r.intent = guide::intent_of(q1);
  r.hint.depth = guide::depth_hint(q1);
  r.hint.prefer_series = guide::series_for_intent(r.intent);

  const bool q1_empty_without_marks =
      text::trim(text::replace_all(q1, "?", "")).empty();
  // For "hi?", the greeting removal leaves q1 "?" of length 1, so the refined query is built from
  // q0 "hi?".
  const std::string& base =
      (text::length(q1) < kMinRefinedChars || q1_empty_without_marks) ? q0 : q1;
  r.refined_query = guide::expand_aliases(base);

  r.hint.keywords = guide::expand_keywords(r.refined_query);
  const std::string low = text::lower(r.refined_query);
  // The world keywords are merged and the list is cut again, so by byte order they can displace
  // earlier keywords or be dropped themselves.
  if (low.find("rivoland") != std::string::npos || low.find("rivo land") != std::string::npos) {
    for (auto w : kWorldKeywords) r.hint.keywords.emplace_back(w);
    sort_unique_cut(r.hint.keywords, kMaxKeywords);
  }

  r.curiosity_prompt = guide::curiosity(r.refined_query, r.intent);
  return r;
}

}  // namespace sg
