#include "util/glob.h"

#include <utility>
#include <vector>

namespace sg {
namespace {

// Matches one path segment against one pattern segment: * ? [..] within the segment.
bool match_segment(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0, star_p = std::string_view::npos, star_s = 0;
  auto class_match = [&](size_t& k, char c, bool& ok) {
    // p[k] == '['; on return k is past the class.
    size_t j = k + 1;
    bool neg = false;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) { neg = true; ++j; }
    bool hit = false;
    bool first = true;
    while (j < p.size() && (p[j] != ']' || first)) {
      first = false;
      char lo = p[j];
      if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
        if (c >= lo && c <= p[j + 2]) hit = true;
        j += 3;
      } else {
        if (c == lo) hit = true;
        ++j;
      }
    }
    if (j >= p.size()) return false;  // unterminated: '[' is literal
    k = j + 1;
    ok = hit != neg;
    return true;
  };
  while (si < s.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') { star_p = pi++; star_s = si; continue; }
      if (pc == '?') { ++pi; ++si; continue; }
      if (pc == '[') {
        size_t k = pi;
        bool ok = false;
        if (class_match(k, s[si], ok)) {
          if (ok) { pi = k; ++si; continue; }
        } else if (s[si] == '[') { ++pi; ++si; continue; }
      } else if (pc == s[si]) { ++pi; ++si; continue; }
    }
    if (star_p != std::string_view::npos) { pi = star_p + 1; si = ++star_s; continue; }
    return false;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::vector<std::string_view> segments(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t k = s.find('/', start);
    if (k == std::string_view::npos) { out.push_back(s.substr(start)); break; }
    out.push_back(s.substr(start, k - start));
    start = k + 1;
  }
  return out;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view path) {
  while (pattern.starts_with("./")) pattern.remove_prefix(2);
  while (path.starts_with("./")) path.remove_prefix(2);
  const auto p = segments(pattern);
  const auto s = segments(path);
  const size_t n = s.size();
  // Dynamic programming from the last pattern segment back: next[j] says whether the pattern
  // segments after the current one match path segments j..n. Each pair of segments is
  // compared at most once, so the cost stays linear in pattern length times path length
  // however many "**" the pattern holds.
  std::vector<char> next(n + 1, 0), cur(n + 1, 0);
  next[n] = 1;
  for (size_t i = p.size(); i-- > 0;) {
    if (p[i] == "**") {
      // Zero folders (next[j]) or one more folder and still inside "**" (cur[j + 1]).
      cur[n] = next[n];
      for (size_t j = n; j-- > 0;) cur[j] = next[j] || cur[j + 1];
    } else {
      cur[n] = 0;
      for (size_t j = 0; j < n; ++j) cur[j] = next[j + 1] && match_segment(p[i], s[j]);
    }
    std::swap(cur, next);
  }
  // Patterns match at every depth: any suffix of the path will do.
  for (size_t start = 0; start < n; ++start)
    if (next[start]) return true;
  return false;
}

}  // namespace sg
