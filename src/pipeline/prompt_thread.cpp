/*
 * Builds the model's conversation thread. It walks the history from the newest turn, keeping whole
 * turns while the turn count and the shared code-point budget allow. It then emits each kept turn
 * as a user and an assistant message, oldest first.
 */
#include "pipeline/prompt_thread.h"

#include <deque>
#include <string>
#include <utility>

#include "core/sanitize.h"
#include "util/text.h"

namespace sg {

namespace {

std::string turn_text(const Json& turn, const char* key) {
  auto it = turn.find(key);
  if (it == turn.end() || !it->is_string()) return "";
  return sanitize_text(it->get_ref<const std::string&>());
}

}  // namespace

Json prompt_thread(const History& history, const PromptThreadLimits& limits) {
  std::deque<std::pair<std::string, std::string>> kept;  // oldest first
  long long used = 0;
  // Newest first, so the oldest turns are the ones left out when the texts do not fit.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (static_cast<long long>(kept.size()) >= limits.turns) break;
    if (!it->is_object()) continue;
    std::string question = turn_text(*it, "query");
    std::string answer = turn_text(*it, "response");
    // A skipped turn does not count toward limits.turns.
    if (question.empty() || answer.empty()) continue;
    const long long size = static_cast<long long>(text::length(question) + text::length(answer));
    // The walk stops at the first turn that would overflow, and older, shorter turns are not
    // tried. With 6000 characters, a newest turn of 4000 and a next of 2500 keep only the newest.
    if (used + size > limits.chars) break;
    used += size;
    kept.emplace_front(std::move(question), std::move(answer));
  }
  Json messages = Json::array();
  for (auto& [question, answer] : kept) {
    messages.push_back(Json{{"role", "user"}, {"content", std::move(question)}});
    messages.push_back(Json{{"role", "assistant"}, {"content", std::move(answer)}});
  }
  return messages;
}

}  // namespace sg
