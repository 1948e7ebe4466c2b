// The thread the model hears: the last turns of an ask's conversation, as alternating "user"
// and "assistant" messages, oldest first, to be placed between the notes and the question.
// Built from the history the conversation stage already read, so the store is not read twice.
// Pure functions; any thread.
#pragma once
#include "enrich/conversation_store.h"
#include "util/json.h"

namespace sg {

struct PromptThreadLimits {
  long long turns = 3;     // newest turns the model hears; 0 or less: none
  long long chars = 6000;  // code points the kept turns' questions and answers take together
};

// The messages for `history` (oldest first): each kept turn as a "user" message holding its
// stored question and an "assistant" message holding its stored answer, both through
// sanitize_text. Of the newest `limits.turns` turns, the oldest are dropped until the texts
// fit in `limits.chars`; a turn is kept whole or not at all. A turn whose question or answer
// is empty is left out, so the roles keep alternating. Works in time proportional to the
// texts of the turns it looks at.
Json prompt_thread(const History& history, const PromptThreadLimits& limits);

}  // namespace sg
