// Prometheus escaping: an escaped label value stays inside its quotes on one line, and a
// scraper's unescaping gives the value back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "observe/metrics.h"

namespace {

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    out.push_back(c == 'n' ? '\n' : c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  for (bool quote : {true, false}) {
    std::string out;
    sg::metrics::append_escaped(out, value, quote);
    if (out.find('\n') != std::string::npos) std::abort();
    if (unescape(out) != value) std::abort();
    if (!quote) continue;
    // Every quote in the escaped text is preceded by an odd run of backslashes.
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] != '"') continue;
      size_t run = 0;
      while (run < i && out[i - 1 - run] == '\\') ++run;
      if (run % 2 == 0) std::abort();
    }
  }
  return 0;
}
