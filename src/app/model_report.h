// What the model client last did, as the readiness check reads it. Safe from any thread.
#pragma once
#include "ops/readiness_checks.h"

namespace sg::app {

ops::ModelReport model_report();

}  // namespace sg::app
