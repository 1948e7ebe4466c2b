// The JSON writer round trip: any document the reader accepts is written in every layout,
// and each text reads back to the same document.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = sg::json::parse(in);
  if (!doc) return 0;
  // NaN never equals itself; compare through the compact text instead of the value.
  const std::string compact = sg::json::dump_compact(*doc);
  for (const std::string& text : {compact, sg::json::dump(*doc), sg::json::dump(*doc, true),
                                  sg::json::dump_indented(*doc)}) {
    auto back = sg::json::parse(text);
    if (!back || sg::json::dump_compact(*back) != compact) std::abort();
  }
  return 0;
}
