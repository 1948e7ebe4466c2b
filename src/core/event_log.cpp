/*
 * Writes one-line event records and diagnostic lines to the console under one shared lock, and
 * lets no exception reach the caller. jlog turns the event name and fields into a JSON object. If
 * building or dumping it throws, or the result is not UTF-8, fallback_line rebuilds the record
 * with every value converted to cleaned text of at most 512 characters. diag sends only warnings
 * and above to stderr.
 */
#include "core/event_log.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include "util/text.h"

namespace sg {
namespace {

constexpr size_t kFallbackChars = 512;

// Every console writer shares this lock, so lines from the loop, the workers and the index
// thread never interleave.
std::mutex& console_mutex() {
  static std::mutex mu;
  return mu;
}

// The newline is added before locking, and the write and flush both happen under the lock, so each
// line leaves whole.
void write_line(FILE* stream, std::string& line) {
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(console_mutex());
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

// The text form of a value, as the fallback record shows it.
std::string text_form(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return text::drop_invalid_utf8(v.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::null:
      return "None";
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return format_double(d);
    }
    case Json::value_t::number_integer:
      return std::to_string(v.get<long long>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<unsigned long long>());
    default:
      try {
        return json::dump(v);
      } catch (...) {
        // The replace error handler substitutes invalid bytes, so this dump still yields text when
        // the first one throws.
        return text::drop_invalid_utf8(v.dump(-1, ' ', false, Json::error_handler_t::replace));
      }
  }
}

std::string fallback_line(std::string_view evt, const Json& fields) {
  Json rec = Json::object();
  rec["evt"] = text::prefix(text::drop_invalid_utf8(evt), kFallbackChars);
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    rec[text::drop_invalid_utf8(it.key())] = text::prefix(text_form(it.value()), kFallbackChars);
  }
  return json::dump(rec);
}

}  // namespace

void jlog(std::string_view evt, const Json& fields) {
  try {
    // A non-object `fields` value is wrapped under the key "value".
    Json obj_fields = fields.is_object() ? fields : Json{{"value", fields}};
    std::string line;
    try {
      Json rec = Json::object();
      rec["evt"] = std::string(evt);
      // The fields are copied after "evt" is set, so a field named "evt" replaces the event name.
      for (auto it = obj_fields.begin(); it != obj_fields.end(); ++it) rec[it.key()] = it.value();
      // A text that is not UTF-8 has no JSON form.
      if (!text::valid_utf8(evt)) throw std::invalid_argument("event name is not UTF-8");
      line = json::dump(rec);
      if (!text::valid_utf8(line)) throw std::invalid_argument("value is not UTF-8");
    } catch (...) {
      line = fallback_line(evt, obj_fields);
    }
    write_line(stdout, line);
  } catch (...) {
    // The event log never fails its caller.
  }
}

void print_line(std::string_view line) {
  try {
    std::string s(line);
    write_line(stdout, s);
  } catch (...) {
  }
}

void diag(std::string_view /*logger*/, Level level, std::string_view message) {
  // Messages below Warning are discarded, and the logger name is ignored.
  if (level < Level::Warning) return;
  try {
    std::string s(message);
    write_line(stderr, s);
  } catch (...) {
  }
}

}  // namespace sg
