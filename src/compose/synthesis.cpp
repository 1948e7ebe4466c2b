/*
 * Turns retrieval chunks into one draft text plus a trace of what was used. weave takes up to
 * MAX_SNIPPETS chunks with non-blank text and cleans each one by dropping zero-width characters,
 * collapsing spacing and trimming. Chunks under SNIPPET_MIN_CHARS are recorded as dropped, and the
 * rest are shortened. Repeats are removed by a normalized key, and the paragraphs are joined by
 * blank lines, after a lead-in when at least two chunks were used. Dashes, bullets, quotes and
 * spacing before punctuation are then normalized. The trace lists the used chunks, their ids, the
 * dropped entries and deduplicated source labels.
 */
#include "compose/synthesis.h"

#include <string_view>
#include <unordered_set>

#include "compose/fields.h"
#include "compose/scan.h"
#include "util/regex.h"
#include "util/text.h"

namespace sg {
namespace {

using compose::find_field;
using compose::string_field;

constexpr std::string_view kLeadIn = "A brief weave from multiple scrolls:";
constexpr std::string_view kShortPrefix = "SHORT:";
// These thresholds are measured in code points within the 600-character window.
constexpr size_t kSentenceCutMin = Synthesis::PARA_MAX_CHARS * 6 / 10;  // 360
constexpr size_t kSpaceCutMin = Synthesis::PARA_MAX_CHARS / 2;          // 300

// Drops U+200B, U+200C, U+200D and U+FEFF, which only hide differences between passages.
std::string drop_zero_width(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    // `i + 2 < s.size()` ensures both continuation bytes exist before they are read.
    if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      auto c = static_cast<unsigned char>(s[i + 2]);
      if (c >= 0x8B && c <= 0x8D) { i += 2; continue; }
    }
    if (b == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
        static_cast<unsigned char>(s[i + 2]) == 0xBF) {
      i += 2;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Runs of spaces, tabs and no-break spaces become one space; runs of three or more newlines
// become two.
std::string collapse_spacing(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size()) {
      if (s[j] == ' ' || s[j] == '\t') { ++j; continue; }
      if (static_cast<unsigned char>(s[j]) == 0xC2 && j + 1 < s.size() &&
          static_cast<unsigned char>(s[j + 1]) == 0xA0) {
        j += 2;
        continue;
      }
      break;
    }
    if (j > i) { out.push_back(' '); i = j; continue; }
    if (s[i] == '\n') {
      while (j < s.size() && s[j] == '\n') ++j;
      // One or two newlines are kept as they are, and four newlines become two.
      out.append(j - i >= 3 ? 2 : j - i, '\n');
      i = j;
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

std::string clean_text(std::string_view raw) {
  std::string s = drop_zero_width(raw);
  s = collapse_spacing(text::trim(s));
  return std::string(text::trim(s));
}

bool is_sentence_end(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }
bool is_closing_quote(char32_t c) { return c == U'\'' || c == U'"' || c == U'\u201D'; }

// Cuts a paragraph to PARA_MAX_CHARS, preferring a late sentence end, then a late space.
std::string shorten(const std::string& p) {
  const size_t limit = Synthesis::PARA_MAX_CHARS;
  if (text::length(p) <= limit) return p;
  const size_t window_bytes = text::byte_offset(p, limit);
  std::string_view window(p.data(), window_bytes);
  size_t last_end = 0, last_end_bytes = 0;     // in code points / bytes
  size_t last_space = 0, last_space_bytes = 0;
  bool has_end = false, has_space = false;
  size_t i = 0, cp = 0;
  while (i < window.size()) {
    char32_t c = compose::next_cp(window, i);
    ++cp;
    // `i - 1` is the space's own byte, so a cut there leaves the space out.
    if (c == U' ') { has_space = true; last_space = cp - 1; last_space_bytes = i - 1; }
    if (is_sentence_end(c)) {
      if (i < window.size()) {
        size_t k = i;
        // The scan uses a copy `k`, so only a closing quote is consumed and kept with its
        // sentence.
        if (is_closing_quote(compose::next_cp(window, k))) { i = k; ++cp; }
      }
      has_end = true;
      last_end = cp;
      last_end_bytes = i;
    }
  }
  if (has_end && last_end >= kSentenceCutMin) {
    return std::string(text::rtrim(window.substr(0, last_end_bytes)));
  }
  if (has_space && last_space > kSpaceCutMin) {
    return std::string(text::rtrim(window.substr(0, last_space_bytes)));
  }
  return std::string(text::rtrim(window));
}

// Repeat key: trimmed, outer double quotes then apostrophes stripped, whitespace runs made
// one space, lower-cased.
std::string dedupe_key(std::string_view p) {
  std::string_view v = text::strip_chars(text::strip_chars(text::trim(p), "\""), "'");
  std::string squeezed;
  squeezed.reserve(v.size());
  size_t i = 0;
  bool in_space = false;
  while (i < v.size()) {
    size_t start = i;
    char32_t c = compose::next_cp(v, i);
    if (compose::is_space(c)) {
      if (!in_space) squeezed.push_back(' ');
      in_space = true;
    } else {
      squeezed.append(v.substr(start, i - start));
      in_space = false;
    }
  }
  return text::lower(squeezed);
}

std::vector<std::string> dedupe(std::vector<std::string> paras) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(paras.size());
  for (auto& p : paras) {
    std::string key = dedupe_key(p);
    // The first paragraph with a given key is kept in input order, and paragraphs whose key is
    // empty are dropped.
    if (key.empty() || !seen.insert(std::move(key)).second) continue;
    out.push_back(std::move(p));
  }
  return out;
}

std::string normalize_cadence(std::string_view draft) {
  // Hyphens and en dashes run first, so a line starting with "- " joins the line before it
  // and only "*" and "•" bullets are left for the bullet rule.
  static const Regex kDash(R"(\s*[–-]\s*)");
  static const Regex kEmDash(R"(\s+—\s+)");
  static const Regex kBullet(R"(^(?:[-*•])\s*)", Regex::M);
  // Removes whitespace before the mark, so "word ," becomes "word,".
  static const Regex kSpaceBeforePunct(R"(\s+([,.;:!?]))");
  std::string s = text::straighten_quotes(draft);
  s = kDash.sub(s, " — ");
  s = kEmDash.sub(s, " — ");
  s = kBullet.sub(s, "• ");
  return kSpaceBeforePunct.sub(s, "\\1");
}

// Each label is "- <doc_id> · <epoch>", with "unknown" for a blank id and no epoch part when the
// epoch is blank; identical labels appear once.
std::vector<std::string> format_sources(const std::vector<const Json*>& used) {
  std::vector<std::string> labels;
  for (size_t n = 0; n < used.size() && n < Synthesis::MAX_SNIPPETS; ++n) {
    std::string_view id = text::trim(string_field(*used[n], "doc_id"));
    std::string_view epoch = text::trim(string_field(*used[n], "epoch"));
    std::string label = "- ";
    label += id.empty() ? std::string_view("unknown") : id;
    if (!epoch.empty()) {
      label += " · ";
      label += epoch;
    }
    bool repeat = false;
    for (const auto& l : labels) repeat = repeat || l == label;
    if (!repeat) labels.push_back(std::move(label));
  }
  return labels;
}

}  // namespace

Draft Synthesis::weave(const Json& chunks) const {
  std::vector<const Json*> picked;
  if (chunks.is_array()) {
    for (const Json& c : chunks) {
      // Non-object entries and empty objects are skipped before the text check.
      if (!c.is_object() || c.empty()) continue;
      if (text::trim(string_field(c, "text")).empty()) continue;
      picked.push_back(&c);
      // Chunks past the sixth are never looked at, even when some of these are dropped.
      if (picked.size() == MAX_SNIPPETS) break;
    }
  }

  std::vector<const Json*> used;
  std::vector<std::string> paras;
  std::vector<std::string> dropped;
  for (const Json* c : picked) {
    std::string cleaned = clean_text(string_field(*c, "text"));
    if (text::length(cleaned) < SNIPPET_MIN_CHARS) {
      std::string_view id = string_field(*c, "doc_id");
      dropped.push_back(std::string(kShortPrefix) + std::string(id.empty() ? "doc" : id));
      continue;
    }
    paras.push_back(shorten(cleaned));
    used.push_back(c);
  }
  paras = dedupe(std::move(paras));

  std::string draft;
  // `used` is counted before repeat removal, so two identical chunks still get the lead-in even
  // though only one paragraph follows.
  if (used.size() >= 2) draft = kLeadIn;
  for (const auto& p : paras) {
    if (!draft.empty()) draft += "\n\n";
    draft += p;
  }
  draft = normalize_cadence(draft);

  Draft out;
  out.text = std::move(draft);
  DraftTrace& trace = out.trace;
  // "nodes" counts chunks kept before deduplication, so it can exceed the number of paragraphs in
  // the draft.
  trace.graph_stats = Json{{"nodes", used.size()}, {"dropped", dropped.size()}};
  Json used_list = Json::array();
  for (const Json* c : used) {
    const Json* id = find_field(*c, "doc_id");
    // Keeps the raw doc_id value whatever its type, and null when the field is absent.
    trace.chosen_paths.push_back(id != nullptr ? *id : Json());
    used_list.push_back(*c);
  }
  trace.used = std::move(used_list);
  trace.dropped = std::move(dropped);
  trace.sources_footnote = format_sources(used);
  return out;
}

// Converts each chunk to its map form and reuses the Json path, so both overloads behave the same.
Draft Synthesis::weave(const std::vector<RetrievalChunk>& chunks) const {
  Json list = Json::array();
  for (const auto& c : chunks) list.push_back(c.to_json());
  return weave(list);
}

}  // namespace sg
