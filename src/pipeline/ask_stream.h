// POST /ask/stream: the ask of POST /ask, answered as Server-Sent Events while it runs. The
// body is read first, so a refusal (422) is a plain JSON answer; then the events follow, each
// "event: NAME" and one "data:" line of compact JSON:
//   meta   once, before the model is called: {"provenance", "harmony", "pins", "sources"};
//          sources: [{"name", "title"}] of the cited scrolls (index/scroll_sources.h)
//   delta  each piece of the model's raw text as it arrives: {"text"}
//   done   last: exactly the body POST /ask answers for the same ask
//   error  instead of done when the ask fails: {"status", "detail"}
// and the comment ": keep-alive" every 15 s while nothing else is sent. A caller that leaves
// cancels the model's request at once; nothing later in the ask is done for it. No thread is
// held per open stream: the ask runs as a coroutine on the request loop.
#pragma once
#include <chrono>

#include "core/web.h"
#include "pipeline/ask.h"

namespace sg {

constexpr std::chrono::seconds kStreamKeepAlive{15};

// The asynchronous route handler of POST /ask/stream; `parts` must outlive the ask.
void ask_stream_route(const web::Request& req, web::Respond respond, AskParts& parts);

}  // namespace sg
