// LLMClient: the client of an OpenAI-compatible language model endpoint. `chat` posts the
// conversation to <base>/chat/completions and, only when that succeeds without text, posts it
// once more as one flattened prompt to <base>/completions. It prints one console line per
// outcome and never throws: every failure is a null result.
//
// Each request has the per-phase time-out; the whole call (the wait for a turn, both requests,
// lookups, connects and TLS included) has a deadline, and a model answer whose text is larger
// than kMaxModelAnswerBytes fails the call. Both fail it the way a time-out does: an error line
// and a null result. At most `max_concurrent` calls of one client are in flight; the others
// wait their turn within their deadline.
//
// Each call's outcome is counted and kept for the status routes (llm/call_outcome.h); a call
// that gave up because of an error, a time-out or an answer without text also logs the event
// llm.fail with `error`, the kind of failure ("EmptyAnswer" for the last).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "util/json.h"

namespace sg {

namespace llm {
class CallSlots;
}

// Largest answer of one model request: the response body of a whole answer, the text of a
// streamed one.
constexpr std::uint64_t kMaxModelAnswerBytes = 1024 * 1024;
// A streamed answer's raw events (ids, roles and JSON around each few characters of text) may
// be this many times larger than its text.
constexpr std::uint64_t kStreamFramingFactor = 64;
// Model calls of one client in flight at once, unless LLM_MAX_CONCURRENT says otherwise.
constexpr std::size_t kDefaultMaxConcurrentCalls = 64;

// A streaming call: the model's text is handed on piece by piece as the endpoint writes it
// (OpenAI-compatible "stream": true), on the thread that runs the call. A stream that fails
// before its first piece (an error, or an endpoint that does not stream) falls back to the
// ordinary call, whose whole text is then handed on as one piece; one that fails after it
// ends the call without text. `cancel` ends the call at once (the endpoint's connection is
// closed, so it stops generating); cancel it on the loop that runs the call.
struct ChatStream {
  std::function<void(std::string_view piece)> on_piece;
  std::shared_ptr<net::Cancel> cancel = std::make_shared<net::Cancel>();
};

struct LLMSettings {
  bool enabled = true;    // the switch alone; an empty base or model also disables the client
  std::string base;       // trailing "/" characters are removed by the client
  std::string key;        // bearer token; empty sends no Authorization header
  std::string model;
  double timeout = 45.0;    // seconds, for each phase of each request
  double deadline = 120.0;  // seconds for the whole call; not a positive number: 120
  std::size_t max_concurrent = kDefaultMaxConcurrentCalls;  // calls in flight; 0: the default

  // STILLGLASS_LLM_ENABLED (off only for exactly "0", "false", "False"), LLM_BASE_URL,
  // LLM_API_KEY, LLM_MODEL, LLM_TIMEOUT_SECS, LLM_DEADLINE_SECS, LLM_MAX_CONCURRENT. Throws
  // StartError when the time-out is not a number; a deadline that is not a positive number, or
  // a concurrency that is not a positive whole number, keeps the default.
  static LLMSettings from_env();
};

class LLMClient {
 public:
  LLMClient();  // from the environment; throws StartError as LLMSettings::from_env does
  explicit LLMClient(LLMSettings settings);

  bool enabled() const { return enabled_; }
  const std::string& base() const { return base_; }
  const std::string& model() const { return model_; }
  double timeout() const { return timeout_; }
  double deadline() const { return deadline_; }
  std::size_t max_concurrent() const;

  // `messages`: a list of {"role", "content"} maps, sent as given. `options`: an object (or
  // null) whose members are added to both request bodies in order, replacing keys of the same
  // name. Returns the trimmed, non-empty model text, or nullopt when disabled or on any
  // failure. Blocks for the HTTP requests; safe to call from many threads at once.
  std::optional<std::string> chat(const Json& messages, const Json& options = Json::object()) const;

  // The same call for a coroutine: an awaitable<std::optional<std::string>> that waits for the
  // HTTP requests without holding a thread and never throws. Defined in llm/client_async.h
  // (which callers include), so this header stays free of Asio. The client must outlive the
  // wait. `cancel` (may be null) ends the call at once, waiting for a turn included; cancel it
  // on the loop that runs the call.
  template <class = void>
  auto async_chat(Json messages, Json options, std::shared_ptr<net::Cancel> cancel = nullptr) const;
  // The same, streaming through `stream` (which must outlive the wait).
  template <class = void>
  auto async_chat_stream(Json messages, Json options, const ChatStream& stream) const;

 private:
  friend class ChatCall;
  bool enabled_;
  std::string base_;
  std::string key_;  // never printed or put into an error text
  std::string model_;
  double timeout_;
  double deadline_;
  std::shared_ptr<llm::CallSlots> slots_;  // shared by copies of the client
};

// choices[0] of a decoded response body or event when it is a map; nullptr for every other
// shape (which never yields text).
const Json* first_choice(const Json& body);

// The two ways of reading text out of a decoded response body; nullopt when there is no
// non-empty text or the body has another shape. `chat_extraction` reads
// choices[0].message.content, `text_extraction` reads choices[0].text.
std::optional<std::string> chat_extraction(const Json& body);
std::optional<std::string> text_extraction(const Json& body);

// The single prompt of the completion request: "<|role|>\n" + content + "\n" per message
// (roles other than system and assistant count as user), then "<|assistant|>\n". Throws
// std::invalid_argument when `messages` is not a list of maps.
std::string flatten_prompt(const Json& messages);

// The shared client, created from the environment on the first call (the service makes that
// call while loading its components).
LLMClient& shared_llm();

}  // namespace sg
