// Tolerant readers for the open maps the composition stages receive (chunks, hints, the run
// context's map form): a missing key, a null or a value of another type reads as empty.
#pragma once
#include <string>
#include <string_view>

#include "util/json.h"

namespace sg::compose {

inline const Json* find_field(const Json& m, const char* key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

// The text under `key`, or empty when it is absent or not a text.
inline std::string_view string_field(const Json& m, const char* key) {
  const Json* v = find_field(m, key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get_ref<const std::string&>();
}

}  // namespace sg::compose
