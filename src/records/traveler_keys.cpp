/*
 * Hands each use the traveler id that keys its records: asks resolve through the memory, forget
 * and link through the registry. for_forget also looks up the memory's traveler for the token, and
 * the Forget and Move results turn those ids into the list of ids whose records go or move.
 */
#include "records/traveler_keys.h"

namespace sg::traveler_keys {

Memory::User for_ask(const Memory& memory, std::string_view token) {
  return memory.resolve_user(token);
}

std::vector<std::string> Forget::record_ids() const {
  std::vector<std::string> ids{registry_id};
  if (auto other = other_traveler()) ids.push_back(*other);
  return ids;
}

std::optional<std::string> Forget::other_traveler() const {
  // No asked traveler, or one equal to the registry's, gives none, so record_ids lists each id
  // once.
  if (!asked || asked->id == registry_id) return std::nullopt;
  return asked->id;
}

Forget for_forget(const Registry& registry, const Memory& memory, std::string_view token) {
  Forget out;
  out.registry_id = registry.resolve_traveler(parse_user_token(token)).traveler_id;
  out.asked = memory.find_user(token);
  return out;
}

std::optional<Move> for_link(const Registry& registry, std::string_view current,
                             std::string_view link) {
  Move m;
  m.to = registry.resolve_traveler(parse_user_token(current)).traveler_id;
  m.from = registry.resolve_traveler(parse_user_token(link)).traveler_id;
  // Tokens already on one traveler need no move.
  if (m.from == m.to) return std::nullopt;
  return m;
}

std::optional<Move> after_link(const Registry::Linked& linked) {
  if (!linked.merged || linked.merged_from.empty()) return std::nullopt;
  return Move{linked.merged_from, linked.traveler_id};
}

}  // namespace sg::traveler_keys
