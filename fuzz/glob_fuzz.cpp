// The glob matcher on any pattern and path: it must neither crash nor take exponential time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first NUL separates the pattern from the path.
  size_t cut = in.find('\0');
  std::string_view pattern = in.substr(0, cut);
  std::string_view path = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  (void)sg::glob_match(pattern, path);
  (void)sg::glob_match(pattern, pattern);
  return 0;
}
