// Stand-in until the client records its calls: reports only whether a model is configured.
// It reads the client's settings itself: llm/client.h declares sg::llm(), which a translation
// unit cannot have beside the namespace sg::llm.
#include "core/settings.h"
#include "llm/model_status.h"

namespace sg::llm {

ModelStatus model_status() {
  static const bool configured = [] {
    const std::string flag = env_get("STILLGLASS_LLM_ENABLED").value_or("1");
    const bool on = !(flag == "0" || flag == "false" || flag == "False");
    return on && !env_get("LLM_BASE_URL").value_or("").empty() && !env_get("LLM_MODEL").value_or("").empty();
  }();
  ModelStatus s;
  s.configured = configured;
  return s;
}

}  // namespace sg::llm
