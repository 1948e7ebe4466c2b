// Placeholder entry until the HTTP server lands; replaced by the application's real entry.
#include <cstdio>

int main() {
  std::puts("stillglass: not yet serving");
  return 0;
}
