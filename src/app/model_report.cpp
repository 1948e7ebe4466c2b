// The model's entry of GET /ready. A file of its own: llm/client.h (which app.cpp needs)
// declares sg::llm(), and a translation unit cannot also open the namespace sg::llm.
#include "app/model_report.h"

#include "llm/model_status.h"

namespace sg::app {

ops::ModelReport model_report() {
  const llm::ModelStatus m = llm::model_status();
  return {m.configured, m.last_outcome, m.last_ok_at, m.last_at};
}

}  // namespace sg::app
