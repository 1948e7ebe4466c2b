// Wraps PCRE2 behind one Regex type. A pattern is first rewritten so \s, \S and \Z follow the
// service's whitespace set and end rule, then compiled in UTF mode with Unicode properties and
// JIT-compiled. Every search goes through run, which borrows the thread's match data and a match
// context that has a growing JIT stack, and turns engine failures into exceptions. find_all walks
// the subject under the empty-match rule, and findall, sub, sub_fn and split build on its list.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/regex.h"

#include <pcre2.h>

#include <stdexcept>

namespace sg {
namespace {

// The service's whitespace set as class contents (without brackets).
constexpr const char* kSpaceClass =
    "\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";

// Rewrites \s, \S and \Z so the pattern reads as the system writes it.
std::string rewrite(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 32);
  bool in_class = false;
  bool quoted = false;  // inside \Q...\E
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (quoted) {
      if (c == '\\' && i + 1 < p.size() && p[i + 1] == 'E') { quoted = false; out += "\\E"; ++i; }
      else out += c;
      continue;
    }
    // A backslash and its next byte are taken together, so an escaped bracket never opens or
    // closes a class, and in "\\s" the s after the escaped backslash stays a plain letter.
    if (c == '\\' && i + 1 < p.size()) {
      char n = p[i + 1];
      ++i;
      if (n == 'Q') { quoted = true; out += "\\Q"; continue; }
      if (n == 's') {
        // Inside a class only the set's members are spliced in, so "[\s,]" stays one class that
        // also holds the comma.
        if (in_class) out += kSpaceClass;
        else { out += '['; out += kSpaceClass; out += ']'; }
        continue;
      }
      // Inside a class \S falls through unchanged, because a negated set cannot be written as bare
      // class members.
      if (n == 'S' && !in_class) { out += "[^"; out += kSpaceClass; out += ']'; continue; }
      // \z matches only at the very end of the subject, whereas PCRE2's \Z also matches before a
      // final newline.
      if (n == 'Z' && !in_class) { out += "\\z"; continue; }
      out += '\\';
      out += n;
      continue;
    }
    if (in_class) {
      // Escapes are handled above, so a ']' reaching this point is unescaped and closes the class.
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A ']' right after '[' or '[^' is a literal member.
      if (i + 1 < p.size() && p[i + 1] == '^') { out += '^'; ++i; }
      // For "[]a]" or "[^]a]" the first ']' is copied as a member and in_class stays true until
      // the second one.
      if (i + 1 < p.size() && p[i + 1] == ']') { out += ']'; ++i; }
      continue;
    }
    out += c;
  }
  return out;
}

struct MatchData {
  pcre2_match_data* md;
  // Room for 64 offset pairs: group 0 plus 63 captures.
  MatchData() : md(pcre2_match_data_create(64, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
};

pcre2_match_data* thread_match_data() {
  // Each thread keeps its own block, reused by every match on that thread and freed when the
  // thread ends.
  thread_local MatchData data;
  return data.md;
}

// The JIT's default 32 KiB stack gives up on long texts that normal questions and scrolls
// reach; this one grows on demand up to kJitStackMax.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 8 * 1024 * 1024;

struct MatchContext {
  pcre2_match_context* ctx;
  pcre2_jit_stack* stack;
  MatchContext()
      : ctx(pcre2_match_context_create(nullptr)),
        stack(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr)) {
    // When either creation fails, the JIT stack is not assigned and matching uses the default one.
    if (ctx && stack) pcre2_jit_stack_assign(ctx, nullptr, stack);
  }
  ~MatchContext() {
    pcre2_match_context_free(ctx);
    pcre2_jit_stack_free(stack);
  }
};

pcre2_match_context* thread_match_context() {
  thread_local MatchContext context;
  return context.ctx;
}

// The engine gave up (match limit, JIT stack, depth): an error the caller sees, never taken for
// "no match", so a guard cannot fail open on hostile input.
[[noreturn]] void match_failed(int rc) {
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(rc, buf, sizeof buf);
  throw std::runtime_error(std::string("regex match failed: ") + reinterpret_cast<char*>(buf));
}

}  // namespace

Regex::Regex(std::string_view pattern, uint32_t flags) {
  std::string p = rewrite(pattern);
  // MATCH_INVALID_UTF lets subjects with malformed UTF-8 be searched without an error, and UCP
  // makes \w, \d and \b use Unicode properties.
  uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & I) opts |= PCRE2_CASELESS;
  if (flags & M) opts |= PCRE2_MULTILINE;
  if (flags & S) opts |= PCRE2_DOTALL;
  if (flags & X) opts |= PCRE2_EXTENDED;
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), opts, &err,
                                   &off, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    // The offset counts bytes of the rewritten pattern, not of the one passed in.
    throw std::invalid_argument("bad pattern at " + std::to_string(off) + ": " +
                                reinterpret_cast<char*>(buf));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter if JIT is absent
  uint32_t count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
  groups_ = count;
  // code_ is set only after everything else succeeded, so a throw above leaves nothing for the
  // destructor to free.
  code_ = code;
}

Regex::~Regex() {
  if (code_) pcre2_code_free(static_cast<pcre2_code*>(code_));
}

// The moved-from object keeps a null code_, so its destructor frees nothing.
Regex::Regex(Regex&& o) noexcept : code_(o.code_), groups_(o.groups_) { o.code_ = nullptr; }

std::string_view Regex::Match::group(size_t g) const {
  if (!has(g)) return {};
  return subject.substr(spans[g].first, spans[g].second - spans[g].first);
}

std::optional<Regex::Match> Regex::run(std::string_view s, size_t pos, uint32_t opts) const {
  auto* code = static_cast<pcre2_code*>(code_);
  // Patterns with 63 or more groups get a block sized from the pattern, created and freed on every
  // call.
  pcre2_match_data* md = groups_ < 63 ? thread_match_data() : nullptr;
  pcre2_match_data* own = nullptr;
  if (!md) md = own = pcre2_match_data_create_from_pattern(code, nullptr);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), pos, opts, md,
                       thread_match_context());
  // Any negative code other than no-match throws, and the per-call block is freed before that.
  if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
    if (own) pcre2_match_data_free(own);
    match_failed(rc);
  }
  std::optional<Match> out;
  if (rc >= 0) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    Match m;
    m.subject = s;
    m.spans.resize(groups_ + 1, {Match::kUnset, Match::kUnset});
    // Groups past the count stay at kUnset, and so do pairs that PCRE2 reports as unset.
    size_t n = rc == 0 ? groups_ + 1 : static_cast<size_t>(rc);
    for (size_t g = 0; g < n && g <= groups_; ++g) {
      if (ov[2 * g] != PCRE2_UNSET) m.spans[g] = {ov[2 * g], ov[2 * g + 1]};
    }
    out = std::move(m);
  }
  if (own) pcre2_match_data_free(own);
  return out;
}

std::optional<Regex::Match> Regex::search(std::string_view s, size_t pos) const {
  // pcre2_match reports an offset past the end as an error, which run would throw, so it becomes
  // no match here.
  if (pos > s.size()) return std::nullopt;
  return run(s, pos, 0);
}

std::optional<Regex::Match> Regex::match(std::string_view s) const {
  return run(s, 0, PCRE2_ANCHORED);
}

std::optional<Regex::Match> Regex::fullmatch(std::string_view s) const {
  return run(s, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

// Next code point boundary after byte i.
static size_t advance_one(std::string_view s, size_t i) {
  // Skips UTF-8 continuation bytes (10xxxxxx), so the next try starts at the beginning of a code
  // point.
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

std::vector<Regex::Match> Regex::find_all(std::string_view s) const {
  std::vector<Match> out;
  size_t pos = 0;
  bool last_empty = false;
  // For "a*" over "ba": an empty match at 0; the anchored non-empty retry fails, so pos moves to
  // 1; "a" is found at 1 to 2; then an empty match at 2 and a failed retry end the loop, giving
  // "", "a", "".
  while (pos <= s.size()) {
    // After an empty match, Perl retries at the same place for a non-empty one first.
    std::optional<Match> m = last_empty ? run(s, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED)
                                        : run(s, pos, 0);
    if (last_empty && !m) {
      if (pos >= s.size()) break;
      pos = advance_one(s, pos);
      last_empty = false;
      continue;
    }
    if (!m) break;
    size_t e = m->end();
    last_empty = m->start() == e;
    pos = e;
    out.push_back(std::move(*m));
  }
  return out;
}

std::vector<std::string> Regex::findall(std::string_view s) const {
  std::vector<std::string> out;
  // Returns group 1 when the pattern has captures, else the whole match.
  for (const auto& m : find_all(s)) out.push_back(m.str(groups_ > 0 ? 1 : 0));
  return out;
}

static void expand(std::string& out, std::string_view repl, const Regex::Match& m) {
  for (size_t i = 0; i < repl.size(); ++i) {
    char c = repl[i];
    if (c == '\\' && i + 1 < repl.size()) {
      char n = repl[i + 1];
      if (n >= '0' && n <= '9') {
        size_t g = static_cast<size_t>(n - '0');
        // Two digits form one group number only when that group exists: with 12 groups "\12" is
        // group 12, and with 5 groups it is group 1 followed by "2".
        if (i + 2 < repl.size() && repl[i + 2] >= '0' && repl[i + 2] <= '9' &&
            g * 10 + (repl[i + 2] - '0') < m.spans.size()) {
          g = g * 10 + (repl[i + 2] - '0');
          ++i;
        }
        out += m.group(g);
        ++i;
        continue;
      }
      if (n == 'g' && i + 2 < repl.size() && repl[i + 2] == '<') {
        size_t close = repl.find('>', i + 3);
        if (close != std::string_view::npos) {
          out += m.group(std::stoul(std::string(repl.substr(i + 3, close - i - 3))));
          i = close;
          continue;
        }
      }
      // Any other escape falls through and is copied with its backslash, so "\q" stays "\q".
      if (n == 'n') { out += '\n'; ++i; continue; }
      if (n == 't') { out += '\t'; ++i; continue; }
      if (n == '\\') { out += '\\'; ++i; continue; }
    }
    out += c;
  }
}

std::string Regex::sub_fn(std::string_view s, const std::function<std::string(const Match&)>& fn,
                          size_t count) const {
  std::string out;
  out.reserve(s.size());
  size_t last = 0;
  size_t n = 0;
  for (const auto& m : find_all(s)) {
    // A count of 0 replaces every match.
    if (count && n >= count) break;
    // The text between the previous match and this one is copied unchanged.
    out.append(s.substr(last, m.start() - last));
    out += fn(m);
    last = m.end();
    ++n;
  }
  out.append(s.substr(last));
  return out;
}

std::string Regex::sub(std::string_view s, std::string_view repl, size_t count) const {
  return sub_fn(s, [&](const Match& m) {
    std::string r;
    expand(r, repl, m);
    return r;
  }, count);
}

std::vector<std::string> Regex::split(std::string_view s) const {
  std::vector<std::string> out;
  size_t last = 0;
  for (const auto& m : find_all(s)) {
    out.emplace_back(s.substr(last, m.start() - last));
    // Captured groups go between the pieces: "(,)" over "a,b" gives "a", ",", "b".
    for (size_t g = 1; g <= groups_; ++g) out.emplace_back(m.group(g));
    last = m.end();
  }
  out.emplace_back(s.substr(last));
  return out;
}

}  // namespace sg
