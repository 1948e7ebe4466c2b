// The JSON writer round trip: any document the reader accepts is written in every layout,
// and each text reads back to the same document.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/json.h"

namespace {

// Stored JSON writes non-finite numbers as NaN/Infinity on purpose; such documents do not
// read back as standard JSON. A number too large for a double ("1e400") parses as infinity.
bool has_non_finite(const sg::Json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (has_non_finite(item)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = sg::json::parse(in);
  if (!doc || has_non_finite(*doc)) return 0;
  // NaN never equals itself; compare through the compact text instead of the value.
  const std::string compact = sg::json::dump_compact(*doc);
  for (const std::string& text : {compact, sg::json::dump(*doc), sg::json::dump(*doc, true),
                                  sg::json::dump_indented(*doc)}) {
    auto back = sg::json::parse(text);
    if (!back || sg::json::dump_compact(*back) != compact) std::abort();
  }
  return 0;
}
