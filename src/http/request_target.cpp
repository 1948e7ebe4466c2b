/*
 * Splits a request target into a percent-decoded path, decoded query pairs in order and, for
 * absolute-form targets, the authority. parse_target strips an http or https scheme of any case,
 * takes the authority up to the first "/" or "?", and splits the rest at the first "?".
 */
#include "http/request_target.h"

namespace sg::http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void parse_query(std::string_view q, web::Pairs& out) {
  size_t pos = 0;
  // Pieces are split on "&" before decoding, so "%26" and "%3D" stay inside their name or value;
  // empty pieces as in "a=1&&b" are skipped.
  while (pos <= q.size() && !q.empty()) {
    size_t amp = q.find('&', pos);
    std::string_view part = q.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(url_decode(part, true), std::string());
      } else {
        // Only the first "=" splits: "a=b=c" gives ("a", "b=c").
        out.emplace_back(url_decode(part.substr(0, eq), true), url_decode(part.substr(eq + 1), true));
      }
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
}

bool starts_with_scheme(std::string_view t, std::string_view scheme) {
  if (t.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

}  // namespace

std::string url_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Without two valid hex digits the "%" is kept literally, as in "%4" or "%zz"; a decoded "+"
    // is never turned into a space.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

RequestTarget parse_target(std::string_view target) {
  RequestTarget out;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (!starts_with_scheme(target, scheme)) continue;
    std::string_view rest = target.substr(scheme.size());
    size_t end = rest.find_first_of("/?");
    out.authority = std::string(rest.substr(0, end));
    target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    break;
  }
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  // "http://host" and "http://host?x" name the root.
  out.path = path.empty() && out.authority ? std::string("/") : url_decode(path, false);
  if (q != std::string_view::npos) parse_query(target.substr(q + 1), out.query);
  return out;
}

}  // namespace sg::http
