#include "util/glob.h"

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

bool match_parts(const std::vector<std::string_view>& p, size_t pi,
                 const std::vector<std::string_view>& s, size_t si) {
  if (pi == p.size()) return si == s.size();
  if (p[pi] == "**") {
    // Zero or more folders (never the file name itself unless "**" ends the pattern).
    for (size_t k = si; k <= s.size(); ++k)
      if (match_parts(p, pi + 1, s, k)) return true;
    return false;
  }
  if (si == s.size()) return false;
  return match_segment(p[pi], s[si]) && match_parts(p, pi + 1, s, si + 1);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view path) {
  while (pattern.starts_with("./")) pattern.remove_prefix(2);
  while (path.starts_with("./")) path.remove_prefix(2);
  auto p = segments(pattern);
  auto s = segments(path);
  // Patterns match at every depth: try the pattern against every suffix of the path.
  for (size_t start = 0; start < s.size(); ++start)
    if (match_parts(p, 0, s, start)) return true;
  return false;
}

}  // namespace sg
