// The event log (one JSON object per line on standard output), console lines, and the named
// diagnostic loggers. All writers share one lock so lines never interleave.
#pragma once
#include <string_view>

#include "util/json.h"

namespace sg {

// Writes {"evt": evt, <fields in order>} as one line; never throws. `fields` must be an
// object (anything else is logged under the key "value").
void jlog(std::string_view evt, const Json& fields = Json::object());

// One plain line on standard output ("[INDEX][SUMMARY] ...", "[LLM] ok(chat) ...").
void print_line(std::string_view line);

// Named diagnostic loggers ("retriever", "telegram", the safeguards): warnings and errors go
// to standard error as their bare message text; info records are not shown.
enum class Level { Debug, Info, Warning, Error };
void diag(std::string_view logger, Level level, std::string_view message);

}  // namespace sg
