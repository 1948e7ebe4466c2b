/*
 * Scans the text once, counting open brackets outside strings; inside a string a backslash skips
 * the next byte, so an escaped quote never ends it.
 */
#include "util/json_depth.h"

namespace sg::json {

std::optional<size_t> too_deep_at(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[': case '{':
        // With limit 2, "[[[" returns offset 2.
        if (++depth > limit) return i;
        break;
      case ']': case '}': --depth; break;
      default: break;
    }
  }
  return std::nullopt;
}

}  // namespace sg::json
