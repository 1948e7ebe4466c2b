/*
 * Turns loosely typed run-context values into column values and reads columns back. is_falsy
 * decides which values count as empty. text_or_empty, score_value, count_of and final_of map an
 * empty value to a default before converting anything else, throwing std::invalid_argument when
 * they can't. member answers null for a missing key or a non-object, so look-ups chain without
 * checks, and open_store sets up a SQLite connection and runs a schema under a write lock.
 */
#include "records/values.h"

#include <chrono>
#include <stdexcept>

#include <sqlite3.h>

#include "util/text.h"

namespace sg::records {

double now_seconds() {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<double>(us) / 1e6;
}

bool is_falsy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() == 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() == 0;
    case Json::value_t::number_float: return v.get<double>() == 0.0;
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return v.empty();
    // Kinds not listed, such as binary, count as non-empty.
    default: return false;
  }
}

std::string value_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return {};
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: return format_double(v.get<double>());
    default: return json::dump(v);
  }
}

std::string text_or_empty(const Json& v) { return is_falsy(v) ? std::string() : value_text(v); }

double score_value(const Json& v) {
  if (is_falsy(v)) return 0.0;
  if (v.is_number()) return v.get<double>();
  // Only true reaches here (false is falsy), giving 1.0; text such as "abc" falls through and
  // throws.
  if (v.is_boolean()) return 1.0;
  if (v.is_string()) {
    if (auto d = parse_float(v.get_ref<const std::string&>())) return *d;
  }
  throw std::invalid_argument("harmony is not a number: " + value_text(v));
}

size_t count_of(const Json& v) {
  if (is_falsy(v)) return 0;
  if (v.is_array() || v.is_object()) return v.size();
  if (v.is_string()) return text::length(v.get_ref<const std::string&>());
  // A nonzero number such as 5 throws here.
  throw std::invalid_argument("retrieval is not a list: " + value_text(v));
}

const Json& member(const Json& map, std::string_view key) {
  // A function-local static, so the returned reference stays valid after the call.
  static const Json kNull;
  if (!map.is_object()) return kNull;
  auto it = map.find(key);
  return it == map.end() ? kNull : *it;
}

Json column_json(const sql::Stmt& st, int c) {
  switch (st.type(c)) {
    case SQLITE_INTEGER: return st.int64(c);
    case SQLITE_FLOAT: return st.real(c);
    case SQLITE_NULL: return nullptr;
    // Text and blob columns both come back as text.
    default: return st.text(c);
  }
}

Json final_of(const Json& ctx) {
  const Json& f = member(ctx, "final");
  if (is_falsy(f)) return Json::object();
  if (!f.is_object()) throw std::invalid_argument("final is not a map");
  return f;
}

std::string answer_of(const Json& final_map) {
  std::string sage = text_or_empty(member(final_map, "sage"));
  if (!sage.empty()) return sage;
  return text_or_empty(member(final_map, "novice"));
}

void open_store(sql::Db& db, const char* schema) {
  db.exec("PRAGMA journal_mode=WAL;");
  db.exec("PRAGMA synchronous=NORMAL;");
  sql::Txn txn(db, "IMMEDIATE");
  db.exec(schema);
  txn.commit();
}

}  // namespace sg::records
