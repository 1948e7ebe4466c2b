// POST /keeper/try: a lore keeper tries a question against the index and sees why each scroll
// ranks where it does, without leaving a trace of an ask (pipeline/ask.h, try_question). The
// operator token guards it, and it stays closed while none is set.
#pragma once
#include <functional>

#include "core/web.h"
#include "pipeline/ask.h"

namespace sg {

// {"question"} under the ask's bounds -> 200 try_question's answer; a bad body 422. `parts`
// is called per request (null until start-up has made the pipeline: 503).
void add_keeper_try_route(web::Routes& routes, std::function<const AskParts*()> parts);

}  // namespace sg
