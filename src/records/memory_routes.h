// The traveler registry's HTTP routes: GET /memory/status, POST /memory/link,
// POST /memory/forget. Link and forget need the operator token when one is set; each route is
// tracked under its own request label. Which traveler each route acts on is
// records/traveler_keys.h's to say.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/web.h"
#include "records/memory.h"
#include "records/registry.h"

namespace sg {

// Rows a hard forget removed from the conversation store.
struct ForgottenRecords {
  int64_t turns = 0;
  int64_t words = 0;
};

// What the conversation store (which lives beside the records, not below them) does for these
// routes. Either may be empty: there is then nothing of that kind to forget or move.
struct ConversationRecords {
  // Deletes the traveler's turns in every conversation and its word counts.
  std::function<ForgottenRecords(const std::string& traveler_id)> forget;
  // Files the traveler's turns and word counts under another traveler.
  std::function<void(const std::string& from, const std::string& to)> move;
};

struct MemoryRouteParts {
  // The file (or database) link and forget work on; the status route computes its own file at
  // each request, or counts in the PostgreSQL database when the registry keeps its tables there.
  Registry registry;
  // The traveler memory asks resolve their callers with; called per hard forget and link.
  std::function<const Memory&()> memory;
  ConversationRecords conversations;
  // Deletes a traveler's insight rows and the ratings of their answers; may be empty.
  std::function<int64_t(const std::string& traveler_id)> forget_insights;
};

// Registers the three routes.
//
// A hard forget removes the registry's traveler for the token and, for the traveler an ask
// with the same token keys its records by (found without creating it), that traveler's rows
// too; both travelers' conversations, word counts, user memory, insight rows and ratings go
// with them, first, so a failure leaves the travelers for a retry. Runs and learnings stay.
// Logs memory.forget with `found` (an ask with the token had a traveler), `turns`, `words` and
// `insights` (rows deleted).
// A link files the merged traveler's conversations, word counts and user memory under the
// current one, before the merge (a failure leaves both travelers for a retry) and again after.
// A NUL character in any field answers 422.
void add_memory_routes(web::Routes& routes, MemoryRouteParts parts);

}  // namespace sg
