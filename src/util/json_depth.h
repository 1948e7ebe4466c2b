// Nesting depth of a JSON text, measured before parsing: every reader of outside JSON refuses
// documents deeper than kMaxDepth, so no recursive walk over a parsed value (copy, dump,
// destruction) can exhaust a thread's stack. Pure functions, safe from any thread.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace sg::json {

// Deepest nesting of arrays and objects a parsed document may have.
constexpr int kMaxDepth = 512;

// Byte offset of the first '[' or '{' that opens a level deeper than `limit`, brackets inside
// strings skipped; nullopt when the text stays within it. Linear, no allocation.
std::optional<size_t> too_deep_at(std::string_view text, int limit = kMaxDepth);

}  // namespace sg::json
