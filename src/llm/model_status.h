// What the model client last did, for the status and readiness routes. Safe from any thread.
#pragma once
#include <optional>
#include <string>

namespace sg::llm {

struct ModelStatus {
  bool configured = false;           // client enabled, base URL and model set
  std::string last_outcome;          // "ok", "empty", "error" or "timeout"; empty before any call
  std::optional<double> last_ok_at;  // wall-clock seconds of the last ok call
  std::optional<double> last_at;     // wall-clock seconds of the last call
};

ModelStatus model_status();

}  // namespace sg::llm
