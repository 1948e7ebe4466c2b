/*
 * Renders the final chat reflection in English or Chinese: a header built from the metadata of the
 * retrieved chunks, a body of up to six lines, an optional guiding question, and a closing mantra.
 * The render_reflection overloads accept the run context as a map or a RunCtx, and the Lucidity
 * result as a map or a LucidityOut. Each reduces its inputs to a RunView plus three texts for
 * render. render picks the voice, strips header-like and path-like lines from the sage text (or
 * the novice text when sage is empty), and splits the rest into lines. When fewer than two lines
 * remain, it falls back to sentences taken from the chunks.
 */
#include "compose/renderer.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "compose/fields.h"
#include "util/regex.h"
#include "util/text.h"

namespace sg {
namespace {

using compose::find_field;
using compose::string_field;

// One language's fixed texts. `english` also selects the header layout in build_header.
struct Voice {
  std::string_view header;
  std::string_view mantra;
  std::string_view question_prefix;
  bool english;
};

constexpr Voice kEnglish{"🪞 A reflection from the Scrolls",
                         "🌊 Steady breath. 🍃 Gentle focus. 🌀 Clear seeing.",
                         "**Guiding Question:** ", true};
constexpr Voice kChinese{"🪞 卷轴回响", "🌊 稳呼吸。🍃 轻聚焦。🌀 看得清。", "**引导之问：**", false};

// These are compared against the user's language_pref after it has been upper-cased, so 'zh-cn'
// matches.
constexpr std::array<std::string_view, 6> kChinesePrefs = {"ZH",    "CN",    "ZH-CN",
                                                           "ZH_CN", "ZH-TW", "ZH_TW"};
constexpr std::string_view kLineStrip = " •-—·\t";
constexpr std::string_view kEmptyBody = "…";
constexpr std::string_view kHeaderPhrase = "reflection from the scrolls";
// The body keeps at most six lines. Fewer than two lines triggers the retrieval fallback, and
// fewer than three lines from newlines triggers a re-split at sentence ends.
constexpr size_t kMaxBodyLines = 6;
constexpr size_t kMinBodyLines = 2;
constexpr size_t kSplitBelow = 3;
// The fallback reads at most five chunks and keeps at most four sentences, each of 15 to 200 code
// points.
constexpr size_t kFallbackChunks = 5;
constexpr size_t kFallbackLines = 4;
constexpr size_t kFallbackMinChars = 15;
constexpr size_t kFallbackMaxChars = 200;
constexpr size_t kQuestionMaxChars = 160;
constexpr size_t kQuestionMaxMarks = 2;

// A line matches when it starts with the mirror emoji, a metadata key followed by an ASCII or
// full-width colon, or either header phrase. Such lines are dropped so a body that repeats the
// header does not show it twice.
const Regex& headerish() {
  static const Regex re(R"(
      ^\s*(?:
        🪞
      | (?:id|prev_id|next_id|prev_l_id|next_l_id|title|source|series|doc_id)\s*[:：]
      | a\s+reflection\s+from\s+the\s+scrolls\b
      | 卷轴回响
      ))",
                        Regex::X | Regex::I);
  return re;
}

// This matches a line that starts with '/', contains a backslash or '.md', or is a whole RIVO_
// name. Such lines are treated as paths and dropped from the body.
const Regex& pathish() {
  static const Regex re(R"((^/|\\|\.md\b|^RIVO_[A-Z]+[_\w\-\.]*$))", Regex::I);
  return re;
}

// The split falls on the whitespace after an end mark, so each piece keeps its own closing
// punctuation.
const Regex& after_end_mark() {
  static const Regex re(R"((?<=[.!?。！？])\s+)");
  return re;
}

const Json& empty_map() {
  static const Json m = Json::object();
  return m;
}

// A non-object reads as an empty map, so find_field and string_field on it yield nothing.
const Json& as_map(const Json& v) { return v.is_object() ? v : empty_map(); }

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// Booleans become 'True' or 'False', floats go through format_double, and everything else is
// dumped as JSON, so an integer id 42 gives '42'.
std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return format_double(v.get<double>());
  return json::dump(v);
}

// The first truthy value among the keys, as text; empty when none is.
std::string first_of(const Json& m, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const Json* v = find_field(m, k);
    if (v != nullptr && truthy(*v)) return as_text(*v);
  }
  return {};
}

// What the renderer reads of a run: the traveler, the question and the retrieval.
struct RunView {
  const Json* user;  // null when missing
  std::string_view query;
  const Json* retrieval;  // null when missing
};

RunView view_of(const Json& ctx) {
  return {find_field(ctx, "user"), string_field(ctx, "query"), find_field(ctx, "retrieval")};
}

// The profile's preference decides first. Failing that, any CJK unified ideograph (U+4E00 to
// U+9FFF) in the question selects Chinese.
bool lang_is_chinese(const RunView& run) {
  const Json* user = run.user;
  const Json* profile = user != nullptr ? find_field(*user, "profile") : nullptr;
  if (profile != nullptr) {
    const std::string pref = text::upper(string_field(*profile, "language_pref"));
    for (auto p : kChinesePrefs) {
      if (pref == p) return true;
    }
  }
  std::string_view query = run.query;
  size_t i = 0;
  while (i < query.size()) {
    char32_t c = text::next_cp(query, i);
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  }
  return false;
}

// The scroll name: the last path component without a ".md"/".markdown" suffix.
std::string normalize_id(std::string_view id) {
  static const Regex kSuffix(R"(\.(md|markdown)$)", Regex::I);
  std::string_view last;
  size_t start = 0;
  while (start <= id.size()) {
    size_t slash = id.find('/', start);
    std::string_view part = id.substr(start, slash == std::string_view::npos
                                                 ? std::string_view::npos
                                                 : slash - start);
    // Empty and '.' components are skipped, so 'scrolls/./Epoch.md/' still ends on 'Epoch.md' and
    // yields 'Epoch'; an empty id stays empty.
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return kSuffix.sub(last, "", 1);
}

struct HeaderMeta {
  std::string id, title, source, prev_id, next_id;
};

HeaderMeta first_meta(const Json& retrieval) {
  HeaderMeta m;
  if (!retrieval.is_array()) return m;
  for (const Json& raw : retrieval) {
    const Json& c = as_map(raw);
    // Each field is filled from the first chunk that has it, so id and title may come from
    // different chunks.
    if (m.id.empty()) m.id = first_of(c, {"doc_id", "id"});
    if (m.title.empty()) m.title = first_of(c, {"title"});
    const Json* meta = find_field(c, "meta");
    if (meta != nullptr && meta->is_object()) {
      if (m.prev_id.empty()) m.prev_id = first_of(*meta, {"prev_id", "prev_L_id"});
      if (m.next_id.empty()) m.next_id = first_of(*meta, {"next_id", "next_L_id"});
      if (m.source.empty()) m.source = first_of(*meta, {"source", "origin"});
    }
    // The scan stops once id and title are both found, so prev_id, next_id and source from later
    // chunks are never read.
    if (!m.id.empty() && !m.title.empty()) break;
  }
  m.id = normalize_id(m.id);
  return m;
}

std::string strip_headerish_lines(std::string_view body) {
  // CRLF is normalised before splitting. Lines are trimmed, and blank lines are dropped along with
  // the header-like and path-like ones.
  std::string s = text::replace_all(body, "\r\n", "\n");
  std::string out;
  for (const auto& raw : text::split(s, "\n")) {
    std::string_view line = text::trim(raw);
    if (line.empty() || headerish().match(line) || pathish().test(line)) continue;
    if (!out.empty()) out += "\n";
    out += line;
  }
  return std::string(text::trim(out));
}

// Runs of three or more newlines shrink to two, while one or two newlines stay, so 'a\n\n\n\nb'
// becomes 'a\n\nb'.
std::string collapse_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\n') { out.push_back(s[i++]); continue; }
    size_t j = i;
    while (j < s.size() && s[j] == '\n') ++j;
    out.append(j - i >= 3 ? 2 : j - i, '\n');
    i = j;
  }
  return out;
}

std::vector<std::string> split_to_lines(std::string_view body) {
  const std::string s = collapse_newlines(body);
  std::vector<std::string> lines;
  for (const auto& raw : text::split_lines(s)) {
    if (text::trim(raw).empty()) continue;
    lines.emplace_back(text::strip_chars(raw, kLineStrip));
  }
  // Fewer than three non-blank lines means the text is likely prose, so the whole text is re-split
  // at sentence ends instead.
  if (lines.size() < kSplitBelow) {
    lines.clear();
    for (const auto& piece : after_end_mark().split(s)) {
      if (text::trim(piece).empty()) continue;
      lines.emplace_back(text::strip_chars(piece, kLineStrip));
    }
  }
  std::vector<std::string> out;
  for (auto& line : lines) {
    // Duplicates are compared after bullet characters are stripped, so '- a' followed by '• a'
    // keeps one line. Only adjacent repeats are dropped.
    if (!out.empty() && out.back() == line) continue;
    out.push_back(std::move(line));
    if (out.size() >= kMaxBodyLines) break;
  }
  return out;
}

std::vector<std::string> fallback_from_retrieval(const Json& retrieval) {
  std::vector<std::string> out;
  if (!retrieval.is_array()) return out;
  size_t seen = 0;
  for (const Json& raw : retrieval) {
    // A chunk counts toward the five even when it has no text.
    if (seen++ >= kFallbackChunks) break;
    std::string_view txt = string_field(as_map(raw), "text");
    if (txt.empty()) continue;
    // Each chunk gives at most its first sentence of acceptable length, measured in code points
    // after trimming.
    for (const auto& piece : after_end_mark().split(strip_headerish_lines(txt))) {
      std::string_view p = text::trim(piece);
      const size_t n = text::length(p);
      if (n >= kFallbackMinChars && n <= kFallbackMaxChars) {
        out.emplace_back(p);
        break;
      }
    }
    if (out.size() >= kFallbackLines) break;
  }
  return out;
}

bool ends_with_question_mark(std::string_view s) {
  return s.ends_with("?") || s.ends_with("？");
}

std::string clean_guiding_question(std::string_view raw, std::string_view title) {
  std::string_view q = text::trim(raw);
  // A question is accepted only when it is non-empty, does not contain the header phrase in any
  // case, has at most 160 code points and at most two ASCII '?', and ends in '?' or '？'. Otherwise
  // a title ending in a question mark is used; failing both, the question section is left out.
  if (!q.empty() && !text::contains(text::lower(q), kHeaderPhrase) &&
      text::length(q) <= kQuestionMaxChars &&
      static_cast<size_t>(std::count(q.begin(), q.end(), '?')) <= kQuestionMaxMarks &&
      ends_with_question_mark(q)) {
    return std::string(q);
  }
  std::string_view t = text::trim(title);
  if (ends_with_question_mark(t)) return std::string(t);
  return {};
}

std::string build_header(const Voice& v, const HeaderMeta& m) {
  struct Field {
    std::string_view en, zh;
    const std::string& value;
  };
  // The fields appear in this fixed order, and empty ones are skipped. English puts them on one
  // line after the header, each ending in '.' (for example 'id: Epoch. Title: Dawn.'); Chinese
  // puts each on its own line.
  const Field fields[] = {{"id: ", "id: ", m.id},
                          {"prev_id: ", "prev_id: ", m.prev_id},
                          {"next_id: ", "next_id: ", m.next_id},
                          {"Title: ", "标题: ", m.title},
                          {"Source: ", "来源: ", m.source}};
  std::string header(v.header);
  bool first = true;
  for (const auto& f : fields) {
    if (f.value.empty()) continue;
    if (v.english) {
      header += first ? "\n" : " ";
      header += f.en;
      header += f.value;
      header += ".";
    } else {
      header += "\n";
      header += f.zh;
      header += f.value;
    }
    first = false;
  }
  return header;
}

std::string render(const RunView& run, std::string_view sage, std::string_view novice,
                   std::string_view guiding_question) {
  const Voice& voice = lang_is_chinese(run) ? kChinese : kEnglish;
  static const Json kNoRetrieval = Json::array();
  const Json& retrieval = run.retrieval != nullptr ? *run.retrieval : kNoRetrieval;
  const HeaderMeta meta = first_meta(retrieval);

  // An empty sage falls back to the novice text.
  std::string_view body_text = !sage.empty() ? sage : novice;
  std::vector<std::string> lines = split_to_lines(strip_headerish_lines(body_text));
  if (lines.size() < kMinBodyLines) {
    auto fallback = fallback_from_retrieval(retrieval);
    // The fallback replaces the lines only when it found something; otherwise the one or zero
    // lines are kept.
    if (!fallback.empty()) lines = std::move(fallback);
  }

  std::string body = text::join(lines, "\n");
  // A body left empty still prints an ellipsis, so the layout of header, body and mantra stays
  // intact.
  if (body.empty()) body = kEmptyBody;

  std::string out = build_header(voice, meta);
  out += "\n\n";
  out += body;
  const std::string question = clean_guiding_question(guiding_question, meta.title);
  if (!question.empty()) {
    out += "\n\n";
    out += voice.question_prefix;
    out += question;
  }
  out += "\n\n";
  out += voice.mantra;
  return out;
}

}  // namespace

// The map form: a non-object Lucidity result, or a missing text in it, renders as empty sage,
// novice and question.
std::string render_reflection(const Json& ctx, const Json& lucidity_out) {
  const Json& lo = as_map(lucidity_out);
  return render(view_of(ctx), string_field(lo, "sage"), string_field(lo, "novice"),
                string_field(lo, "guiding_question"));
}

std::string render_reflection(const Json& ctx, const LucidityOut& lucidity_out) {
  return render(view_of(ctx), lucidity_out.sage, lucidity_out.novice,
                lucidity_out.guiding_question);
}

// The RunCtx form points the view at the context's own fields, so user and retrieval are always
// present here, though possibly empty.
std::string render_reflection(const RunCtx& ctx, const Json& lucidity_out) {
  const Json& lo = as_map(lucidity_out);
  return render({&ctx.user, ctx.query, &ctx.retrieval}, string_field(lo, "sage"),
                string_field(lo, "novice"), string_field(lo, "guiding_question"));
}

}  // namespace sg
