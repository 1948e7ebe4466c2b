// Answer finishing: the fixed chain every raw answer passes before it is returned. It strips
// numeric citation marks, keeps one guiding question, applies the optional length limits,
// enforces the identity guard, adds thematic anchor lines and gives the answer the persona's
// cadence (opener, symbol line, guiding question). Also owns the canon pin lists.
//
// Everything here is a pure function of its arguments, except the random choice of a
// generated guiding question, whose source can be injected. Safe to call from any thread.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

namespace sg::finishing {

// Cadence markers shared with the rest of the service.
inline constexpr std::string_view kOpener = "Traveler,";
inline constexpr std::string_view kSymbolLine = "\U0001FA9E \U0001F30A \U0001F343 \U0001F300";
inline constexpr std::string_view kGuidingLabel = "**Guiding Question:**";

// Returns an index in [0, n), n > 0. An empty Pick means a uniform pseudo-random choice.
using Pick = std::function<std::size_t(std::size_t n)>;

// Length limits; 0 means no limit.
struct Limits {
  long long max_sentences = 0;
  long long max_chars = 0;
};
Limits limits_from(const CoreSettings& s);

// Canon scroll ids pinned for certain questions.
struct PinLists {
  std::vector<std::string> who{"RIVO_L025", "RIVO_QA127"};
  std::vector<std::string> leaf{"RIVO_L110", "RIVO_L028"};
  std::vector<std::string> lirren{"RIVO_L110", "RIVO_L057"};
};
PinLists pin_lists_from(const CoreSettings& s);

// Every "[12]" with all whitespace around it becomes one blank.
std::string strip_numeric_refs(std::string_view text);
// Keeps the first guiding-question line; later labels lose the rest of their line.
std::string dedupe_guiding(std::string_view text);
// Trims, then cuts to `max_chars` at the last sentence end (when > 0), then keeps the first
// `n` sentences joined by single blanks (when > 0).
std::string ensure_brevity(std::string_view text, long long n, long long max_chars);
// Removes banned self-descriptions; a creator question whose answer lacks the creator's
// name gets the fixed creator answer.
std::string apply_identity_guard(std::string_view question, std::string_view text);
// Appends the anchor line of every thematic rule the question matches, once each.
std::string apply_thematic_anchors(std::string_view question, std::string_view text);
// Opener, symbol line and guiding question, each only when missing. Empty stays empty.
std::string ensure_stillglass_cadence(std::string_view text, std::string_view question,
                                      const Pick& pick = {});
// One guiding question from the themes of the question and the answer.
std::string generate_guiding_question(std::string_view question, std::string_view answer,
                                      const Pick& pick = {});
// Theme words found in the text, at most one per theme, in theme order.
std::vector<std::string> extract_key_themes(std::string_view text);
// The pin list for a question: creator, then Lirren, then leaf; empty when none applies.
std::vector<std::string> pins_for_query(std::string_view question, const PinLists& pins);

// The whole chain, in its fixed order. `question` is the asked question as the user wrote it.
std::string finish_answer(std::string_view question, std::string_view raw, const Limits& limits,
                          const Pick& pick = {});

}  // namespace sg::finishing
