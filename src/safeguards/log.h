// The diagnostic logger name shared by every safeguard.
#pragma once

namespace sg::safeguards {

constexpr const char* kLogger = "safeguards";

}  // namespace sg::safeguards
