/*
 * Decodes, measures, classifies, trims, splits and normalises UTF-8 text. Everything rests on
 * next_cp, which reads one code point at an index and advances it, turning a malformed byte into
 * U+FFFD while stepping over just that byte, so loops keep moving on bad input and lengths and
 * offsets count a bad byte as one code point. Character classes test ASCII by range and otherwise
 * use utf8proc categories; case mapping and NFKC also go through utf8proc. Functions returning
 * string_view point into their argument and live only as long as it.
 */
#include "util/text.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace sg::text {

// Requires i < s.size(). The lead byte gives the length and its payload bits; each continuation
// byte adds six more. Example: C3 A9 gives len 2 and cp 0x03, then (0x03 << 6) | 0x29 = 0xE9.
char32_t next_cp(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) { ++i; return c; }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
  else { ++i; return 0xFFFD; }
  // A sequence cut off by the end of s or by a non-continuation byte yields U+FFFD and advances
  // one byte only, so the next byte is read afresh.
  if (i + len > s.size()) { ++i; return 0xFFFD; }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) { ++i; return 0xFFFD; }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms such as C0 80 (0 is below min 0x80), values past U+10FFFF and surrogates are
  // rejected the same way.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return 0xFFFD; }
  i += len;
  return cp;
}

// True when the bytes at i form one valid sequence; sets n to its length.
static bool valid_at(std::string_view s, size_t i, size_t& n) {
  size_t j = i;
  char32_t cp = next_cp(s, j);
  n = j - i;
  if (cp != 0xFFFD) return true;
  // A literal U+FFFD is valid; an invalid byte decodes as U+FFFD with length 1.
  return n == 3;
}

// Encodes by range: below 0x80 one byte, below 0x800 two, below 0x10000 three, otherwise four.
void append_cp(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // s.size() is an upper bound, since each code point takes at least one byte.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out += next_cp(s, i);
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_cp(out, c);
  return out;
}

size_t length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII skips the decoder; any other byte goes through next_cp, which advances by the whole
    // sequence or by one on bad input.
    if (c < 0x80) { ++i; } else { next_cp(s, i); }
    ++n;
  }
  return n;
}

// Returns the byte index of code point cp_index, clamped to s.size(). Example: for C3 A9 20 61,
// cp_index 2 gives byte 3.
size_t byte_offset(std::string_view s, size_t cp_index) {
  size_t i = 0;
  for (size_t n = 0; n < cp_index && i < s.size(); ++n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) ++i; else next_cp(s, i);
  }
  return i;
}

std::string prefix(std::string_view s, size_t n) { return std::string(prefix_view(s, n)); }

std::string_view prefix_view(std::string_view s, size_t n) { return s.substr(0, byte_offset(s, n)); }

// start and n count code points; n == npos takes the rest, and both clamp at the end of s.
std::string substr(std::string_view s, size_t start, size_t n) {
  size_t b = byte_offset(s, start);
  std::string_view rest = s.substr(b);
  if (n == std::string::npos) return std::string(rest);
  return std::string(rest.substr(0, byte_offset(rest, n)));
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII are passed over eight bytes at a time.
    uint64_t w;
    // The comma operator loads eight bytes with memcpy, which needs no alignment, before testing
    // all eight high bits at once.
    if (i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), (w & 0x8080808080808080ULL) == 0)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) { ++i; continue; }
    size_t n;
    // valid_at rejects each byte next_cp would turn into U+FFFD yet accepts a literal U+FFFD
    // encoded as three bytes.
    if (!valid_at(s, i, n)) return false;
    i += n;
  }
  return true;
}

std::string drop_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) { out += s[i++]; continue; }
    size_t n;
    // An invalid byte gives n = 1 and is skipped, so reading resumes at the very next byte.
    if (valid_at(s, i, n)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool is_ascii(std::string_view s) {
  for (char c : s) if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool is_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Besides LF, CR, NEL, LS and PS, VT, FF and 0x1C..0x1E also end a line; next_line joins CR LF
// into one break.
bool is_line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D ||
         c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
}

static utf8proc_category_t category(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

bool is_alpha(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  auto k = category(c);
  return k == UTF8PROC_CATEGORY_LU || k == UTF8PROC_CATEGORY_LL || k == UTF8PROC_CATEGORY_LT ||
         k == UTF8PROC_CATEGORY_LM || k == UTF8PROC_CATEGORY_LO;
}

bool is_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return category(c) == UTF8PROC_CATEGORY_ND;
}

// Nl and No are accepted besides Nd, so characters such as superscript digits count as
// alphanumeric although is_digit refuses them.
bool is_alnum(char32_t c) {
  if (is_alpha(c)) return true;
  if (c < 0x80) return c >= '0' && c <= '9';
  auto k = category(c);
  return k == UTF8PROC_CATEGORY_ND || k == UTF8PROC_CATEGORY_NL || k == UTF8PROC_CATEGORY_NO;
}

std::string_view ltrim(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    // Decoding into j leaves i unmoved unless the code point is whitespace.
    if (!is_space(next_cp(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

// Start of the last code point before byte `end`.
static size_t prev_start(std::string_view s, size_t end) {
  // Steps back over at most three continuation bytes; end must be at least 1. Example: for 61 C3
  // A9 and end 3, k goes 2 then 1.
  size_t k = end - 1;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
  return k;
}

std::string_view rtrim(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t k = prev_start(s, end);
    size_t j = k;
    char32_t c = next_cp(s, j);
    if (j != end) { k = end - 1; c = 0xFFFD; }  // invalid tail byte: not whitespace
    if (!is_space(c)) break;
    end = k;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return rtrim(ltrim(s)); }

// After leading whitespace, returns the text through the first non-space code point at index n or
// later. Example: n 2 on "ab cd" gives "ab c", because index 2 is a space and "c" is at index 3;
// without such a code point the whole trimmed text is returned.
std::string_view window_source(std::string_view s, size_t n) {
  const std::string_view t = ltrim(s);
  size_t i = 0;
  for (size_t at = 0; i < t.size(); ++at) {
    const char32_t cp = next_cp(t, i);
    if (at >= n && !is_space(cp)) return t.substr(0, i);
  }
  return t;
}

static bool in_set(char32_t c, std::string_view chars) {
  // chars is decoded too, so a multi-byte entry matches its code point rather than its single
  // bytes.
  for (size_t i = 0; i < chars.size();) if (next_cp(chars, i) == c) return true;
  return false;
}

std::string_view lstrip_chars(std::string_view s, std::string_view chars) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    if (!in_set(next_cp(s, j), chars)) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view rstrip_chars(std::string_view s, std::string_view chars) {
  size_t end = s.size();
  while (end > 0) {
    size_t k = prev_start(s, end);
    size_t j = k;
    char32_t c = next_cp(s, j);
    // A last sequence that does not decode cleanly up to end stops the stripping.
    if (j != end) break;
    if (!in_set(c, chars)) break;
    end = k;
  }
  return s.substr(0, end);
}

std::string_view strip_chars(std::string_view s, std::string_view chars) {
  return rstrip_chars(lstrip_chars(s, chars), chars);
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    char32_t c = next_cp(s, i);
    // utf8proc_tolower maps one code point to one code point; malformed bytes come out as U+FFFD,
    // three bytes each.
    append_cp(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b);
      ++i;
      continue;
    }
    char32_t c = next_cp(s, i);
    // U+00DF has no simple upper-case mapping; utf8proc would give U+1E9E.
    if (c == 0xDF) { append_cp(out, c); continue; }
    append_cp(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// True when NFKC leaves the code point as it is whatever surrounds it: no decomposition, no
// combining class, no part in a composition, and not a Hangul jamo or syllable.
static bool nfkc_stable(char32_t c) {
  if (c < 0x80) return true;
  if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0xAC00 && c <= 0xD7A3)) return false;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  return p->decomp_seqindex == UINT16_MAX && p->combining_class == 0 && p->comb_index == UINT16_MAX;
}

std::string nfkc(std::string_view s) {
  bool stable = true;
  // The loop ends at the first code point that could change; when none does, s is returned as it
  // is.
  for (size_t i = 0; i < s.size() && stable;) {
    if (static_cast<unsigned char>(s[i]) < 0x80) { ++i; continue; }
    size_t at = i;
    char32_t c = next_cp(s, i);
    // A U+FFFD read from a single byte is malformed input, not a literal U+FFFD, and takes the
    // slow path so the byte is removed.
    stable = nfkc_stable(c) && !(c == 0xFFFD && i - at == 1);
  }
  if (stable) return std::string(s);
  std::string clean = valid_utf8(s) ? std::string(s) : drop_invalid_utf8(s);
  // By length, not NUL-terminated: a U+0000 inside the text must not end it.
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
      static_cast<utf8proc_ssize_t>(clean.size()), &out,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  // On a negative result the cleaned, unnormalised text is returned; out is released with free
  // because utf8proc allocates it with malloc.
  if (n < 0 || !out) {
    free(out);
    return clean;
  }
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  free(out);
  return r;
}

// Returns the line starting at pos and moves pos past its break. Example: "a\r\nb" from pos 0
// gives "a" (or "a\r\n" with keepends) and pos 3.
std::string_view next_line(std::string_view s, size_t& pos, bool keepends) {
  const size_t start = pos;
  size_t i = pos;
  while (i < s.size()) {
    const size_t at = i;
    const char32_t c = next_cp(s, i);
    if (!is_line_break(c)) continue;
    if (c == '\r' && i < s.size() && s[i] == '\n') ++i;
    pos = i;
    return s.substr(start, (keepends ? i : at) - start);
  }
  // A last line without a break runs to the end; pos = s.size() ends the loop in split_lines.
  pos = s.size();
  return s.substr(start);
}

std::vector<std::string> split_lines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  // A trailing break adds no empty line: "a\n" yields one line, and an empty s yields none.
  for (size_t pos = 0; pos < s.size();) out.emplace_back(next_line(s, pos, keepends));
  return out;
}

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  size_t word = std::string::npos;
  while (i < s.size()) {
    size_t at = i;
    char32_t c = next_cp(s, i);
    if (is_space(c)) {
      // Runs of whitespace end one word and produce no empty words.
      if (word != std::string::npos) { out.emplace_back(s.substr(word, at - word)); word = std::string::npos; }
    } else if (word == std::string::npos) {
      word = at;
    }
  }
  if (word != std::string::npos) out.emplace_back(s.substr(word));
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match everywhere, so the whole text is one piece.
  if (sep.empty()) { out.emplace_back(s); return out; }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    // Adjacent or edge separators give empty pieces: "a,,b" split on "," gives "a", "" and "b".
    if (p == std::string_view::npos) { out.emplace_back(s.substr(start)); break; }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  size_t total = 0;
  for (const auto& p : parts) total += p.size() + sep.size();
  out.reserve(total);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would match at every position, so s is returned unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (;;) {
    size_t p = s.find(from, start);
    if (p == std::string_view::npos) { out.append(s.substr(start)); break; }
    out.append(s.substr(start, p - start));
    out.append(to);
    // Matches do not overlap: "aaa" with from "aa" is replaced once, leaving the last "a".
    start = p + from.size();
  }
  return out;
}

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

std::string straighten_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // All four quotes are E2 80 98..9D; everything else is copied byte for byte.
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
        static_cast<unsigned char>(s[i + 1]) == 0x80) {
      // The bounds test above makes sure the third byte exists; other E2 80 sequences are copied
      // unchanged.
      unsigned char c = static_cast<unsigned char>(s[i + 2]);
      if (c == 0x98 || c == 0x99) { out += '\''; i += 3; continue; }
      if (c == 0x9C || c == 0x9D) { out += '"'; i += 3; continue; }
    }
    out += s[i++];
  }
  return out;
}

}  // namespace sg::text
