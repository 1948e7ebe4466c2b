// Which traveler id keys which record. A user token names a traveler in two grammars, and
// they disagree for most tokens: the registry's (parse_user_token, read by /memory/link and
// /memory/forget) and the traveler memory's (Memory::resolve_user, read by every ask).
// "alice" is the registry's identity anon/alice but the memory's traveler "alice"; "tg:Ann"
// is telegram/@ann to the one and telegram/Ann to the other; "tg:id=Ann" reaches the memory's
// telegram/Ann through the registry.
//
//   record                                          keyed by
//   runs, learnings (user_id)                       the memory's id: what the ask resolved
//   profile figures an ask adds, user_memory        the memory's id
//   conversation turns ("<id>#<digest>"),           the memory's id
//     word counts (symbol_usage)
//   insight rows of asks (insight_asks) and the     the memory's id
//     ratings of their answers (answer_feedback)
//   travelers, identities, profiles that the        the registry's id
//     link and forget routes act on
//
// A link merges the registry's source traveler into its destination and moves the source's
// identities, so memory tokens that named the source name the destination from then on: the
// turns, word counts and user memory asks keyed by the source move with them. Runs and
// learnings are never re-keyed or deleted: the ledger is the record of what was answered.
//
// One function per use; a caller that names a traveler goes through one of them and never
// derives an id itself. Stateless; safe from any thread as far as the stores handed in are.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/memory.h"
#include "records/registry.h"

namespace sg::traveler_keys {

// An ask: the traveler whose runs, learnings, profile, user memory, turns and word counts the
// ask keys (created when new).
Memory::User for_ask(const Memory& memory, std::string_view token);

// Whose records a hard forget of one token removes.
struct Forget {
  std::string registry_id;             // the registry's traveler (created when new)
  std::optional<Memory::Found> asked;  // the traveler asks with the token key, when there is one
  // Whose turns, word counts, user memory and insight rows go: the registry's traveler's and the asked
  // one's, once each (they are one traveler for a "tg:id=" token naming an identity an ask
  // made).
  std::vector<std::string> record_ids() const;
  // The asked traveler when it is not the registry's: its traveler, identity and profile rows
  // (the profile keeps the last question) go as well, from the traveler memory's file.
  std::optional<std::string> other_traveler() const;
};
Forget for_forget(const Registry& registry, const Memory& memory, std::string_view token);

// Where a link files the records asks keyed by a traveler it merges away.
struct Move {
  std::string from;
  std::string to;
};
// Before the merge: the two tokens' registry travelers (created when new), none when they are
// one traveler already.
std::optional<Move> for_link(const Registry& registry, std::string_view current,
                             std::string_view link);
// After it: the traveler the link merged away, none when it merged nothing.
std::optional<Move> after_link(const Registry::Linked& linked);

}  // namespace sg::traveler_keys
