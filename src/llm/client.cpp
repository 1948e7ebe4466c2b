/*
 * Builds the model client from its settings, along with helpers that read replies and shape
 * prompts. from_env() reads the environment. The constructor normalizes what it is given (trailing
 * slashes, deadline, slot limit), decides whether the client is enabled and creates the slots that
 * cap concurrent calls. The extraction helpers pull trimmed text from the first entry of a reply's
 * "choices" array, and flatten_prompt() turns a list of role messages into one tagged prompt.
 */
#include "llm/client.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include "core/settings.h"
#include "llm/call_slots.h"
#include "util/text.h"

namespace sg {
namespace {

constexpr const char* kDefaultEnabled = "1";
constexpr const char* kDefaultTimeout = "45";
constexpr double kDefaultDeadlineSecs = 120.0;
constexpr double kMaxDeadlineSecs = 1e9;  // keeps the clock arithmetic far from overflow
constexpr long long kMaxConcurrentCalls = 1 << 20;

constexpr std::string_view kTagSystem = "<|system|>\n";
constexpr std::string_view kTagAssistant = "<|assistant|>\n";
constexpr std::string_view kTagUser = "<|user|>\n";

std::optional<std::string> trimmed_text(const Json& holder, const char* key) {
  // Gives nullopt for anything that is not an object, for a missing or non-string value, and for a
  // value that is blank after trimming, so callers never receive empty text.
  if (!holder.is_object()) return std::nullopt;
  const auto it = holder.find(key);
  if (it == holder.end() || !it->is_string()) return std::nullopt;
  const std::string_view text = sg::text::trim(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// A positive, finite number of seconds, else the default.
double valid_deadline(double secs) {
  // NaN, infinities, zero and negatives fall back to 120 s; larger values are capped at 1e9 s.
  if (!std::isfinite(secs) || secs <= 0) return kDefaultDeadlineSecs;
  return std::min(secs, kMaxDeadlineSecs);
}

}  // namespace

LLMSettings LLMSettings::from_env() {
  LLMSettings s;
  const std::string flag = env_get("STILLGLASS_LLM_ENABLED").value_or(kDefaultEnabled);
  // Only "0", "false" and "False" disable the client; any other value, such as "no" or "FALSE",
  // leaves it enabled.
  s.enabled = !(flag == "0" || flag == "false" || flag == "False");
  s.base = env_get("LLM_BASE_URL").value_or("");
  s.key = env_get("LLM_API_KEY").value_or("");
  s.model = env_get("LLM_MODEL").value_or("");
  const std::string timeout = env_get("LLM_TIMEOUT_SECS").value_or(kDefaultTimeout);
  const auto secs = parse_float(timeout);
  // A time-out that does not parse stops start-up; its range is not checked here.
  if (!secs) throw StartError("LLM_TIMEOUT_SECS is not a number: '" + timeout + "'");
  s.timeout = *secs;
  // Unlike the time-out, a deadline that does not parse keeps its default.
  if (const auto deadline = env_get("LLM_DEADLINE_SECS"))
    s.deadline = valid_deadline(parse_float(*deadline).value_or(kDefaultDeadlineSecs));
  if (const auto limit = env_get("LLM_MAX_CONCURRENT")) {
    // Only a positive integer counts, capped at 1 << 20 (1048576); anything else keeps the
    // settings' default.
    const auto n = parse_int(*limit);
    if (n && *n > 0) s.max_concurrent = static_cast<std::size_t>(std::min<long long>(*n, kMaxConcurrentCalls));
  }
  return s;
}

LLMClient::LLMClient() : LLMClient(LLMSettings::from_env()) {}

LLMClient::LLMClient(LLMSettings s)
    : base_(sg::text::rstrip_chars(s.base, "/")),
      key_(std::move(s.key)),
      model_(std::move(s.model)),
      timeout_(s.timeout),
      deadline_(valid_deadline(s.deadline)),
      slots_(std::make_shared<llm::CallSlots>(s.max_concurrent > 0 ? s.max_concurrent : kDefaultMaxConcurrentCalls)) {
  // Needs the flag, a base and a model; an empty key does not disable the client.
  enabled_ = s.enabled && !base_.empty() && !model_.empty();
}

std::size_t LLMClient::max_concurrent() const { return slots_->limit(); }

// Returns a pointer into `body`, valid only while `body` lives, or nullptr when there is no first
// choice or it is not an object.
const Json* first_choice(const Json& body) {
  if (!body.is_object()) return nullptr;
  const auto choices = body.find("choices");
  if (choices == body.end() || !choices->is_array() || choices->empty()) return nullptr;
  const Json& first = choices->front();
  return first.is_object() ? &first : nullptr;
}

std::optional<std::string> chat_extraction(const Json& body) {
  const Json* choice = first_choice(body);
  if (!choice) return std::nullopt;
  const auto message = choice->find("message");
  if (message == choice->end()) return std::nullopt;
  return trimmed_text(*message, "content");
}

std::optional<std::string> text_extraction(const Json& body) {
  const Json* choice = first_choice(body);
  if (!choice) return std::nullopt;
  return trimmed_text(*choice, "text");
}

std::string flatten_prompt(const Json& messages) {
  if (!messages.is_array()) throw std::invalid_argument("messages must be a list");
  std::string prompt;
  for (const Json& m : messages) {
    if (!m.is_object()) throw std::invalid_argument("each message must be a map");
    const auto role = m.find("role");
    const std::string_view r =
        (role != m.end() && role->is_string()) ? std::string_view(role->get_ref<const std::string&>())
                                               : std::string_view();
    // A missing or unknown role is tagged as user.
    prompt += r == "system" ? kTagSystem : r == "assistant" ? kTagAssistant : kTagUser;
    const auto content = m.find("content");
    // String content is added as is and other non-null values as JSON text; null or missing
    // content adds only the line break.
    if (content != m.end() && content->is_string())
      prompt += content->get_ref<const std::string&>();
    else if (content != m.end() && !content->is_null())
      prompt += sg::json::dump(*content);
    prompt += "\n";
  }
  // The trailing assistant tag leaves the model to continue as the assistant.
  // [{system,"A"},{user,"B"}] gives "<|system|>\nA\n<|user|>\nB\n<|assistant|>\n".
  prompt += kTagAssistant;
  return prompt;
}

LLMClient& shared_llm() {
  // Built on the first call. If from_env() throws, the instance stays unbuilt and the next call
  // tries again.
  static LLMClient instance;
  return instance;
}

}  // namespace sg
