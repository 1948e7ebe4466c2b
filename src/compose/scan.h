// Small code-point scanning helpers shared by the composition stages.
#pragma once
#include <string_view>

#include "util/text.h"

namespace sg::compose {

// Decodes the code point at byte offset i and advances past it; ASCII, the common case,
// without leaving the caller.
inline char32_t next_cp(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return text::next_cp(s, i);
}

// The service's whitespace set, with its ASCII part inline.
inline bool is_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  return text::is_space(c);
}

// Sentence end marks: . ! ? and the ideographic full stop, fullwidth ? and !.
inline bool is_end_mark(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF1F' ||
         c == U'\uFF01';
}

}  // namespace sg::compose
