// JSON with the service's exact layout: ", " and ": " separators for stored JSON and the
// event log, compact for HTTP bodies, shortest round-trip decimals, and ties-to-even rounding.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sg {

using Json = nlohmann::ordered_json;

namespace json {

struct Style {
  bool ensure_ascii = false;   // every code point above U+007F as \uXXXX (surrogate pairs)
  int indent = -1;             // -1: one line
  const char* item_sep = ", ";
  const char* key_sep = ": ";
};

std::string dump(const Json& v, const Style& style);
// Stored JSON and event lines: {"a": 1, "b": [1, 2]}; non-finite numbers as NaN/Infinity.
std::string dump(const Json& v, bool ensure_ascii = false);
// HTTP bodies: {"a":1,"b":[1,2]}.
std::string dump_compact(const Json& v);
// Two spaces per level, one member per line.
std::string dump_indented(const Json& v, int indent = 2, bool ensure_ascii = false);
void append_string(std::string& out, std::string_view s, bool ensure_ascii = false);

// Parses a UTF-8 JSON document; nullopt when it is not valid JSON, not valid UTF-8, or nested
// deeper than kMaxDepth (util/json_depth.h).
std::optional<Json> parse(std::string_view text);

// An empty object with room for n members. An object's members are copied, not moved, when
// its storage grows (their keys are const), so an object that will hold large values is sized
// before they go in.
Json object_with_room(size_t n);

}  // namespace json

// Shortest text that reads back to the same double: 0.5, 120.0, 1e-05, 1e+16, nan, inf.
std::string format_double(double x);
// Rounds the exact binary value to n decimals, ties to even (0.125 -> 0.12, 2.675 -> 2.67).
double round_to(double x, int n);
// printf-style fixed decimals ("%.2f").
std::string fixed(double x, int n);
// Strict number readers: optional surrounding whitespace, optional sign; nullopt otherwise.
std::optional<long long> parse_int(std::string_view s);
std::optional<double> parse_float(std::string_view s);

}  // namespace sg
