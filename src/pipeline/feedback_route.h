// POST /feedback: a member rates an answer with the token the answer came with. A member
// route: the answer's feedback token authorises it, with or without OPERATOR_TOKEN, and it
// counts against the caller's ASK_RATE_PER_MIN like an ask. The comment is redacted by the
// privacy filter before it is stored. Counted in sgl_feedback_total{rating}.
#pragma once
#include <functional>

#include "core/web.h"
#include "records/insights.h"

namespace sg {

extern const char* const kFeedbackBadToken;  // "Invalid feedback token"
extern const char* const kFeedbackUnknown;   // "Unknown answer"

// {"answer_id", "token", "rating": "up"|"down", "comment"?} -> 204; a token that is not the
// answer's 403; an id no stored ask has 404; a bad body 422 (nothing stored then). `insights`
// is called per request (null until start-up has made the store: 503).
void add_feedback_route(web::Routes& routes, std::function<Insights*()> insights);

}  // namespace sg
