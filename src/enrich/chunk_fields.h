// Tolerant readers of the two fields the enrichment analyses take from a retrieval chunk. A
// chunk that is not a map, or a field of the wrong kind, reads as absent instead of failing.
#pragma once
#include <string>
#include <string_view>

#include "util/json.h"

namespace sg::enrich {

// The chunk's `text` when it is a string; "" otherwise. Views into the chunk, no copy.
inline std::string_view chunk_text(const Json& chunk) {
  if (!chunk.is_object()) return {};
  auto it = chunk.find("text");
  if (it == chunk.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The chunk's `doc_id` as stored (any JSON value), or `absent` when the key is missing.
inline Json chunk_doc_id(const Json& chunk, const Json& absent) {
  if (!chunk.is_object()) return absent;
  auto it = chunk.find("doc_id");
  return it == chunk.end() ? absent : *it;
}

}  // namespace sg::enrich
