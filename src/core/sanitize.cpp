/*
 * Normalises text to NFKC, then replaces dashes, curly quotes and the no-break space with ASCII
 * look-alikes, and applies this to every text inside a JSON value. sanitize_text copies ASCII runs
 * untouched and sends each other code point through plain_form. sanitize_payload walks maps and
 * lists in place. With force_ascii it also turns each non-ASCII code point that remains into "?"
 * through to_ascii.
 */
#include "core/sanitize.h"

#include "core/settings.h"
#include "util/text.h"

namespace sg {
namespace {

// Typographic characters replaced after NFKC (which leaves them alone).
char32_t plain_form(char32_t cp) {
  switch (cp) {
    case U'\u2013':  // en dash
    case U'\u2014':  // em dash
      return U'-';
    case U'\u2018':
    case U'\u2019':
      return U'\'';
    case U'\u201C':
    case U'\u201D':
      return U'"';
    case U'\u00A0':  // no-break space
      return U' ';
    default:
      return cp;
  }
}

// Works per code point, not per byte, so the two-byte "é" in "café" becomes a single "?": "caf?".
std::string to_ascii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = text::next_cp(s, i);
    out.push_back(cp < 0x80 ? static_cast<char>(cp) : '?');
  }
  return out;
}

}  // namespace

std::string sanitize_text(std::string_view s) {
  std::string norm = text::nfkc(s);
  // An all-ASCII result has nothing left to map, so it is returned without a second pass.
  if (text::is_ascii(norm)) return norm;
  std::string out;
  out.reserve(norm.size());
  size_t i = 0;
  while (i < norm.size()) {
    size_t run = i;
    while (run < norm.size() && static_cast<unsigned char>(norm[run]) < 0x80) ++run;
    out.append(norm, i, run - i);  // ASCII needs no mapping
    i = run;
    // next_cp advances i past the whole multibyte sequence, so "a—b" becomes "a-b" with no stray
    // bytes.
    if (i < norm.size()) text::append_cp(out, plain_form(text::next_cp(norm, i)));
  }
  return out;
}

namespace {

void sanitize_in_place(Json& v, bool force_ascii) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    if (text::is_ascii(s)) return;  // NFKC and both mappings leave ASCII as it is
    std::string clean = sanitize_text(s);
    s = force_ascii ? to_ascii(clean) : std::move(clean);
  } else if (v.is_object() || v.is_array()) {
    // Iterating a map visits its values only, so keys are left unchanged.
    for (auto& item : v) sanitize_in_place(item, force_ascii);
  }
}

}  // namespace

Json sanitize_payload(Json v, bool force_ascii) {
  sanitize_in_place(v, force_ascii);
  return v;
}

// Reading settings() here builds the core settings from the environment on first use if none were
// installed.
Json sanitize_payload(Json v) { return sanitize_payload(std::move(v), settings().FORCE_ASCII_ALL); }

}  // namespace sg
