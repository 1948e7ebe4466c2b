// How one model call ended, as the operator sees it: each call the client makes is counted in
// sgl_llm_calls_total{outcome} and becomes the last outcome that model_status() reports
// (llm/model_status.h). A call that is cancelled because its caller left, or that a disabled
// client never makes, has no outcome. Safe from any thread.
#pragma once
#include <string_view>

namespace sg::llm {

enum class CallOutcome { Ok, Empty, Error, Timeout };

// "ok", "empty", "error", "timeout": the counter's label and the status's last_outcome.
std::string_view outcome_name(CallOutcome outcome);

// Counts the call and notes it (and its time) for model_status().
void record_call(CallOutcome outcome);

}  // namespace sg::llm
