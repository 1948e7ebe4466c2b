/*
 * Formats and parses numbers and JSON text. format_double, round_to and fixed turn doubles into
 * text, and parse_int and parse_float read numbers strictly. The json functions serialise a value
 * recursively through write, which uses append_string for every string and key and a Style for
 * indentation, separators and ASCII escaping; parse checks UTF-8 and nesting depth before handing
 * text to the parser.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "util/json_depth.h"
#include "util/text.h"

namespace sg {

std::string format_double(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  char buf[64];
  // to_chars in scientific form without a precision gives the shortest digits that read back as
  // the same double, so the code below only places the decimal point.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci looks like "-1.2345e+02": split into sign, digits and exponent.
  bool neg = sci[0] == '-';
  size_t epos = sci.find('e');
  std::string mant = sci.substr(neg ? 1 : 0, epos - (neg ? 1 : 0));
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant) if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  // Exponents below -4 or from 16 up stay in exponent form with at least two exponent digits: 1e16
  // gives "1e+16", 1.5e-5 gives "1.5e-05".
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) { out += '.'; out += digits.substr(1); }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
    return out;
  }
  // Small values get leading zeros: 0.001 is "1e-03", digits "1", exp -3, so two zeros follow
  // "0.", giving "0.001".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  // Whole numbers are padded and end in ".0": 100 has digits "1" and int_len 3, giving "100.0";
  // 123.45 has digits "12345", split after 3 as "123.45".
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
  }
  return out;
}

// Rounds by printing n decimals and reading the text back, so the result is the double nearest
// that decimal; infinities and NaN return unchanged.
double round_to(double x, int n) {
  if (!std::isfinite(x)) return x;
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", n, x);
  return std::strtod(buf, nullptr);
}

std::string fixed(double x, int n) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", n, x);
  return buf;
}

std::optional<long long> parse_int(std::string_view s) {
  std::string_view t = text::trim(s);
  // from_chars rejects a leading '+', so it is stripped here, and "+-5" is then refused rather
  // than read as -5. Out-of-range values and trailing text give nullopt.
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t[0] == '-') return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  long long v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_float(std::string_view s) {
  std::string t(text::trim(s));
  if (t.empty()) return std::nullopt;
  // strtod accepts hex floats; decimal settings never do.
  std::string low = text::ascii_lower(t);
  // Any "0x", in any letter case and anywhere, rejects the text; strtod must also consume all of
  // the trimmed text.
  if (low.find("0x") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

namespace json {

// Bytes written as they are: printable ASCII other than '"' and '\\', and (without
// ensure_ascii) every byte of a multi-byte character.
static bool plain_byte(unsigned char b, bool ensure_ascii) {
  if (b >= 0x80) return !ensure_ascii;
  return b >= 0x20 && b != '"' && b != '\\' && !(ensure_ascii && b == 0x7F);
}

void append_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Plain bytes are copied in runs; only the byte that stops a run is handled singly below.
    size_t run = i;
    while (run < s.size() && plain_byte(static_cast<unsigned char>(s[run]), ensure_ascii)) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (b < 0x20 || (ensure_ascii && b == 0x7F)) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", b);
            out += buf;
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    size_t start = i;
    char32_t cp = text::next_cp(s, i);
    if (!ensure_ascii) {
      out.append(s.substr(start, i - start));
      continue;
    }
    char buf[16];
    if (cp >= 0x10000) {
      char32_t v = cp - 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    }
    out += buf;
  }
  out += '"';
}

static void write(std::string& out, const Json& v, const Style& st, int depth) {
  // A negative indent gives one line joined by item_sep; otherwise each item starts a new line
  // indented st.indent spaces per depth, after a bare ",".
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(st.indent * d), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<long long>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); break;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Non-finite numbers are written as the tokens NaN, Infinity and -Infinity, not through
      // format_double.
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
      else out += format_double(d);
      break;
    }
    case Json::value_t::string: append_string(out, v.get_ref<const std::string&>(), st.ensure_ascii); break;
    case Json::value_t::array: {
      if (v.empty()) { out += "[]"; break; }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += st.indent >= 0 ? "," : st.item_sep;
        first = false;
        if (st.indent >= 0) newline(depth + 1);
        write(out, item, st, depth + 1);
      }
      if (st.indent >= 0) newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) { out += "{}"; break; }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += st.indent >= 0 ? "," : st.item_sep;
        first = false;
        if (st.indent >= 0) newline(depth + 1);
        append_string(out, it.key(), st.ensure_ascii);
        out += st.key_sep;
        write(out, it.value(), st, depth + 1);
      }
      if (st.indent >= 0) newline(depth);
      out += '}';
      break;
    }
    // Binary and discarded values have no JSON text and are written as null.
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";
      break;
  }
}

std::string dump(const Json& v, const Style& style) {
  std::string out;
  write(out, v, style, 0);
  return out;
}

std::string dump(const Json& v, bool ensure_ascii) {
  Style st;
  st.ensure_ascii = ensure_ascii;
  return dump(v, st);
}

std::string dump_compact(const Json& v) {
  Style st;
  st.item_sep = ",";
  st.key_sep = ":";
  return dump(v, st);
}

std::string dump_indented(const Json& v, int indent, bool ensure_ascii) {
  Style st;
  st.indent = indent;
  st.ensure_ascii = ensure_ascii;
  return dump(v, st);
}

std::optional<Json> parse(std::string_view text) {
  // Invalid UTF-8 and over-deep nesting are refused before the parser runs; with exceptions off, a
  // syntax error yields a discarded value, returned as nullopt.
  if (!text::valid_utf8(text) || too_deep_at(text)) return std::nullopt;
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

Json object_with_room(size_t n) {
  Json out = Json::object();
  // Reserves room for n members in the object's storage, so adding up to n members does not regrow
  // it.
  out.get_ref<Json::object_t&>().reserve(n);
  return out;
}

}  // namespace json
}  // namespace sg
