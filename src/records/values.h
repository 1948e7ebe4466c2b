// Small readers shared by the record stores: how a loosely typed run-context value becomes a
// column (text, number, count), the wall clock, and a generic column-to-JSON reader.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/sqlite.h"

namespace sg::records {

// Seconds since 1970 with microseconds.
double now_seconds();

// The "empty" values that a missing field also stands for: null, false, 0, "", [] and {}.
bool is_falsy(const Json& v);

// Text form of a stored value: text as is, null as "", whole numbers without a decimal point,
// decimals in their shortest form, booleans as True/False, lists and maps as JSON.
std::string value_text(const Json& v);

// A falsy value as "" (absent, null, empty), anything else as value_text.
std::string text_or_empty(const Json& v);

// A score: falsy as 0.0, numbers as they are, numeric text parsed. Anything else throws
// std::invalid_argument.
double score_value(const Json& v);

// Entries of a list or map, code points of a text, 0 for falsy values; throws otherwise.
size_t count_of(const Json& v);

// Member `key` of `map` when it is an object holding it, else null.
const Json& member(const Json& map, std::string_view key);

// The context's distilled answer map: falsy as {}, a map as it is; anything else throws.
Json final_of(const Json& ctx);

// The distilled answer text: sage, else novice, else empty.
std::string answer_of(const Json& final_map);

// Opens a store's connection for the records: WAL, synchronous NORMAL, and `schema` run
// under an immediate lock so concurrent first opens do not race.
void open_store(sql::Db& db, const char* schema);

// The current row's column c as JSON: integer, real, text or null (blobs as text).
Json column_json(const sql::Stmt& st, int c);

}  // namespace sg::records
