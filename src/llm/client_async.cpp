#include "llm/client_async.h"

#include <utility>  // before Asio, which uses std::exchange without including it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>
#include <string_view>

#include "core/event_log.h"
#include "llm/call_outcome.h"
#include "llm/call_slots.h"
#include "net/http_client_async.h"
#include "util/text.h"

namespace sg {
namespace {

constexpr const char* kChatPath = "/chat/completions";
constexpr const char* kCompletionPath = "/completions";
constexpr size_t kRawPreviewChars = 500;


constexpr std::string_view kOkChat = "[LLM] ok(chat) model=";
constexpr std::string_view kOkCompletion = "[LLM] ok(comp) model=";
constexpr std::string_view kWarnEmptyChat = "[LLM][WARN] empty content from /chat/completions; raw=";
constexpr std::string_view kWarnEmptyCompletion = "[LLM][WARN] empty content from /completions; raw=";
constexpr std::string_view kErrPrefix = "[LLM][ERR] ";
constexpr std::string_view kErrBothEmpty = "[LLM][ERR] both endpoints returned empty content.";
constexpr std::string_view kWarnNoStream = "[LLM][WARN] streaming failed before its first piece; asking again without it: ";
constexpr std::string_view kEventStreamType = "text/event-stream";
constexpr std::string_view kDataField = "data:";
constexpr std::string_view kDoneData = "[DONE]";
constexpr const char* kFailEvent = "llm.fail";
// The kind llm.fail names when both endpoints answered without text: the rendered fallback
// answers then, which an operator must see as a failure too.
constexpr const char* kEmptyAnswerKind = "EmptyAnswer";

// A failure of one request that is not a transport error; `kind` names it in the error line.
struct CallError : std::runtime_error {
  CallError(std::string k, const std::string& message)
      : std::runtime_error(message), kind(std::move(k)) {}
  std::string kind;
};

Json request_body(const std::string& model, const char* key, const Json& value,
                  const Json& options) {
  Json body = Json::object();
  body["model"] = model;
  body[key] = value;
  if (options.is_object()) {
    for (const auto& [name, option] : options.items()) body[name] = option;  // keeps position
  } else if (!options.is_null()) {
    throw std::invalid_argument("call options must be a map");
  }
  return body;
}

std::string raw_preview(const Json& data) {
  return sg::text::prefix(sg::json::dump(data), kRawPreviewChars) + "...";
}

using Clock = std::chrono::steady_clock;

// The call's deadline as a point in time.
Clock::time_point deadline_after(Clock::time_point start, double secs) {
  return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
}

std::string seconds_since(std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - start;
  return sg::fixed(dt.count(), 2);
}

std::string ok_line(std::string_view prefix, const std::string& model,
                    std::chrono::steady_clock::time_point start, const std::string& text) {
  return std::string(prefix) + model + " dt=" + seconds_since(start) +
         "s len=" + std::to_string(sg::text::length(text));
}

// What one request of a call needs besides its body.
struct CallLimits {
  double timeout;           // seconds per phase
  double deadline_secs;     // the whole call's deadline, for the error text
  Clock::time_point deadline;
  std::shared_ptr<net::Cancel> cancel;  // may be null
};

[[noreturn]] void fail_deadline(const CallLimits& limits, const char* path) {
  throw net::HttpError(net::ErrorKind::DeadlineTimeout,
                       "the model call did not finish within its deadline of " +
                           sg::format_double(limits.deadline_secs) + "s (at " + path + ")");
}

// Posts one request body within what is left of the call's deadline and decodes the answer.
// Throws net::HttpError or CallError.
boost::asio::awaitable<Json> post(std::string base, std::string key, CallLimits limits, const char* path,
                                  Json body) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline - Clock::now());
  if (left <= std::chrono::milliseconds::zero()) fail_deadline(limits, path);
  auto req = net::json_request("POST", base + path, body, net::Timeouts::uniform(limits.timeout));
  req.deadline = left;
  req.max_body_bytes = kMaxModelAnswerBytes;
  if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
  req.cancel = limits.cancel;
  bool out_of_time = false;
  std::optional<net::Response> fetched;
  try {
    fetched = co_await net::async_fetch(std::move(req));
  } catch (const net::HttpError& e) {
    // The request's own deadline is only what was left: name the call's.
    if (e.kind() != net::ErrorKind::DeadlineTimeout) throw;
    out_of_time = true;
  }
  if (out_of_time) fail_deadline(limits, path);
  const net::Response& res = *fetched;
  if (!res.ok()) {
    std::string message = "status " + std::to_string(res.status) + " from " + path;
    if (res.status >= 300 && res.status <= 399) message += " (redirects are not followed)";
    throw CallError("HTTPStatusError", message);
  }
  auto data = sg::json::parse(res.body);
  if (!data) throw CallError("JSONDecodeError", std::string("response body from ") + path + " is not JSON");
  co_return std::move(*data);
}

// Reads a streaming answer's events as its bytes arrive: each "data:" line holds one JSON
// event (or "[DONE]"), whose text is choices[0].delta.content, else choices[0].text.
class EventReader {
 public:
  EventReader(const std::function<void(std::string_view)>& piece, const char* path) : piece_(piece), path_(path) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      if (end == std::string_view::npos) {
        line_.append(bytes);
        return;
      }
      line_.append(bytes.substr(0, end));
      bytes.remove_prefix(end + 1);
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      take_line();
      line_.clear();
    }
  }
  // The stream said it was whole: "[DONE]", or an event that gave its finish reason.
  bool done() const { return done_ || finished_; }
  // A "data:" line came: the answer is an event stream.
  bool streaming() const { return streaming_; }
  std::size_t pieces() const { return pieces_; }
  const std::string& text() const { return text_; }

 private:
  void take_line() {
    if (done_ || line_.compare(0, kDataField.size(), kDataField) != 0) return;
    streaming_ = true;
    std::string_view data = std::string_view(line_).substr(kDataField.size());
    if (!data.empty() && data.front() == ' ') data.remove_prefix(1);
    if (data == kDoneData) {
      done_ = true;
      return;
    }
    const auto event = sg::json::parse(data);
    if (!event) return;
    const Json* choice = first_choice(*event);
    if (!choice) return;
    if (auto why = choice->find("finish_reason"); why != choice->end() && why->is_string()) finished_ = true;
    const Json* text = nullptr;
    if (auto delta = choice->find("delta"); delta != choice->end() && delta->is_object()) {
      if (auto content = delta->find("content"); content != delta->end() && content->is_string()) text = &*content;
    }
    if (!text) {
      if (auto t = choice->find("text"); t != choice->end() && t->is_string()) text = &*t;
    }
    if (!text || text->get_ref<const std::string&>().empty()) return;
    const std::string& piece = text->get_ref<const std::string&>();
    // Bounded before it is handed on, so what was shown is never more than the cap.
    if (text_.size() + piece.size() > kMaxModelAnswerBytes)
      throw net::HttpError(net::ErrorKind::Receive, std::string("the streamed answer from ") + path_ +
                                                        " holds more than " + std::to_string(kMaxModelAnswerBytes) +
                                                        " bytes of text");
    text_ += piece;
    ++pieces_;
    piece_(piece);
  }

  const std::function<void(std::string_view)>& piece_;
  const char* path_;
  std::string line_;
  std::string text_;
  std::size_t pieces_ = 0;
  bool done_ = false;
  bool finished_ = false;
  bool streaming_ = false;
};

// One streaming request. `text` is what it streamed (untrimmed). An answer that is not an
// event stream is decoded whole into `whole`.
struct Streamed {
  std::string text;
  std::optional<Json> whole;
};

// Posts one streaming request body within what is left of the call's deadline. Throws
// net::HttpError or CallError (after the first piece too: the caller tells them apart).
boost::asio::awaitable<Streamed> post_stream(std::string base, std::string key, CallLimits limits, const char* path,
                                             Json body, const ChatStream& stream) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline - Clock::now());
  if (left <= std::chrono::milliseconds::zero()) fail_deadline(limits, path);
  body["stream"] = true;
  auto req = net::json_request("POST", base + path, body, net::Timeouts::uniform(limits.timeout));
  req.deadline = left;
  // The text is bounded by the reader; the raw events by a multiple of that.
  req.max_body_bytes = kMaxModelAnswerBytes * kStreamFramingFactor;
  req.keep_body = false;
  req.headers.emplace_back("Accept", std::string(kEventStreamType));
  if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
  req.cancel = stream.cancel;
  EventReader events(stream.on_piece, path);
  std::string whole;  // the body until it shows itself an event stream
  // A whole JSON answer has no "data:" lines, so feeding it too hands nothing on.
  req.on_body = [&](int status, std::string_view piece) {
    if (status < 200 || status > 299) return;
    events.feed(piece);
    if (events.streaming()) {
      whole.clear();
      return;
    }
    if (whole.size() + piece.size() > kMaxModelAnswerBytes)
      throw net::HttpError(net::ErrorKind::Receive, std::string("the answer from ") + path + " is larger than " +
                                                        std::to_string(kMaxModelAnswerBytes) + " bytes");
    whole.append(piece);
  };
  bool out_of_time = false;
  std::optional<net::Response> fetched;
  try {
    fetched = co_await net::async_fetch(std::move(req));
  } catch (const net::HttpError& e) {
    if (e.kind() != net::ErrorKind::DeadlineTimeout || events.pieces() > 0) throw;
    out_of_time = true;
  }
  if (out_of_time) fail_deadline(limits, path);
  const net::Response& res = *fetched;
  if (!res.ok()) throw CallError("HTTPStatusError", "status " + std::to_string(res.status) + " from " + path);
  Streamed out;
  const auto type = res.header("content-type").value_or("");
  if (events.pieces() > 0 || type.find(kEventStreamType) != std::string::npos) {
    // A connection that closed before the stream said it was whole cut the answer short.
    if (!events.done()) throw CallError("Truncated", std::string("the event stream from ") + path + " ended unfinished");
    out.text = events.text();
    co_return out;
  }
  out.whole = sg::json::parse(whole);
  if (!out.whole) throw CallError("JSONDecodeError", std::string("response body from ") + path + " is not JSON");
  co_return out;
}

// How a failed call ends: its outcome, and the error line and llm.fail event of one that gave
// up because of an error. A cancelled call (its caller left) has neither outcome nor event.
struct Failure {
  std::string kind;
  std::string message;
  bool timeout = false;
  bool cancelled = false;

  static Failure of(const net::HttpError& e) {
    using net::ErrorKind;
    const ErrorKind k = e.kind();
    return {net::kind_name(k), e.what(),
            k == ErrorKind::ConnectTimeout || k == ErrorKind::SendTimeout || k == ErrorKind::ReadTimeout ||
                k == ErrorKind::DeadlineTimeout,
            k == ErrorKind::Cancelled};
  }
  static Failure of(const CallError& e) { return {e.kind, e.what()}; }
  static Failure of(const std::exception& e) { return {"Error", e.what()}; }

  std::string line() const { return kind + ": " + message; }
};

// The current exception of a failed call, as a Failure.
Failure current_failure() {
  try {
    throw;
  } catch (const net::HttpError& e) {
    return Failure::of(e);
  } catch (const CallError& e) {
    return Failure::of(e);
  } catch (const std::exception& e) {
    return Failure::of(e);
  } catch (...) {
    return {"Error", "unknown failure"};
  }
}

void record_failure(const Failure& f) {
  print_line(std::string(kErrPrefix) + f.line());
  if (f.cancelled) return;
  llm::record_call(f.timeout ? llm::CallOutcome::Timeout : llm::CallOutcome::Error);
  jlog(kFailEvent, Json{{"error", f.kind}});
}

// Waits for the call's turn among the client's calls in flight, within its deadline; nullopt
// (after recording why) when the deadline passed or the caller left first.
boost::asio::awaitable<std::optional<llm::CallSlots::Slot>> take_turn(llm::CallSlots& slots, const CallLimits& limits) {
  auto slot = co_await slots.acquire(limits.deadline, limits.cancel);
  if (slot) co_return slot;
  if (limits.cancel && limits.cancel->cancelled()) {
    record_failure({net::kind_name(net::ErrorKind::Cancelled), "the model call was cancelled while it waited for a turn",
                    false, true});
  } else {
    record_failure({net::kind_name(net::ErrorKind::DeadlineTimeout),
                    "no turn for the model call within its deadline of " + sg::format_double(limits.deadline_secs) +
                        "s (" + std::to_string(slots.limit()) + " calls in flight)",
                    true});
  }
  co_return std::nullopt;
}

}  // namespace

std::optional<std::string> LLMClient::chat(const Json& messages, const Json& options) const {
  if (!enabled_) return std::nullopt;
  // A private loop per call: the blocking form shares nothing with other calls.
  boost::asio::io_context ioc(1);
  std::optional<std::string> out;
  boost::asio::co_spawn(ioc, async_chat(messages, options),
                        [&out](std::exception_ptr, std::optional<std::string> text) { out = std::move(text); });
  ioc.run();
  return out;
}

boost::asio::awaitable<std::optional<std::string>> ChatCall::run(const LLMClient& c, Json messages, Json options,
                                                                 std::shared_ptr<net::Cancel> cancel) {
  if (!c.enabled_) co_return std::nullopt;
  const auto start = Clock::now();
  const CallLimits limits{c.timeout_, c.deadline_, deadline_after(start, c.deadline_), cancel};
  const auto turn = co_await take_turn(*c.slots_, limits);
  if (!turn) co_return std::nullopt;
  co_return co_await whole(c, std::move(messages), std::move(options), start, std::move(cancel));
}

boost::asio::awaitable<std::optional<std::string>> ChatCall::whole(const LLMClient& c, Json messages, Json options,
                                                                   Clock::time_point start,
                                                                   std::shared_ptr<net::Cancel> cancel) {
  const CallLimits limits{c.timeout_, c.deadline_, deadline_after(start, c.deadline_), std::move(cancel)};
  const std::string& model = c.model_;
  std::optional<Failure> failure;
  try {
    const Json data = co_await post(c.base_, c.key_, limits, kChatPath,
                                    request_body(model, "messages", messages, options));
    auto text = chat_extraction(data);
    if (!text) text = text_extraction(data);
    if (text) {
      print_line(ok_line(kOkChat, model, start, *text));
      llm::record_call(llm::CallOutcome::Ok);
      co_return text;
    }
    print_line(std::string(kWarnEmptyChat) + raw_preview(data));

    const Json fallback = co_await post(c.base_, c.key_, limits, kCompletionPath,
                                        request_body(model, "prompt", flatten_prompt(messages), options));
    text = text_extraction(fallback);
    if (!text) text = chat_extraction(fallback);
    if (text) {
      print_line(ok_line(kOkCompletion, model, start, *text));
      llm::record_call(llm::CallOutcome::Ok);
      co_return text;
    }
    print_line(std::string(kWarnEmptyCompletion) + raw_preview(fallback));
    print_line(kErrBothEmpty);
    llm::record_call(llm::CallOutcome::Empty);
    jlog(kFailEvent, Json{{"error", kEmptyAnswerKind}});
  } catch (...) {
    failure = current_failure();
  }
  if (failure) record_failure(*failure);
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> ChatCall::run_stream(const LLMClient& c, Json messages,
                                                                        Json options, const ChatStream& stream) {
  if (!c.enabled_) co_return std::nullopt;
  const auto start = Clock::now();
  const CallLimits limits{c.timeout_, c.deadline_, deadline_after(start, c.deadline_), stream.cancel};
  // One turn for the stream and the whole call it may fall back to. While it waits, the
  // caller's stream keeps sending its keep-alives.
  const auto turn = co_await take_turn(*c.slots_, limits);
  if (!turn) co_return std::nullopt;
  const std::string& model = c.model_;
  std::size_t sent = 0;  // pieces handed on, by either request, also by one that failed later
  const ChatStream counted{[&](std::string_view piece) {
                             ++sent;
                             stream.on_piece(piece);
                           },
                           stream.cancel};
  std::optional<Failure> failure;  // why the stream failed
  try {
    // The chat endpoint, then (when it streamed no text) the completion endpoint.
    const char* paths[] = {kChatPath, kCompletionPath};
    for (const char* path : paths) {
      const bool chat = path == kChatPath;
      Json body = chat ? request_body(model, "messages", messages, options)
                       : request_body(model, "prompt", flatten_prompt(messages), options);
      Streamed got = co_await post_stream(c.base_, c.key_, limits, path, std::move(body), counted);
      std::optional<std::string> text;
      if (got.whole) {
        // An endpoint that answered whole: its text is the one piece.
        text = chat ? chat_extraction(*got.whole) : text_extraction(*got.whole);
        if (!text) text = chat ? text_extraction(*got.whole) : chat_extraction(*got.whole);
        if (text) counted.on_piece(*text);
      } else if (!sg::text::trim(got.text).empty()) {
        text = std::string(sg::text::trim(got.text));
      }
      if (text) {
        print_line(ok_line(chat ? kOkChat : kOkCompletion, model, start, *text));
        llm::record_call(llm::CallOutcome::Ok);
        co_return text;
      }
      print_line(std::string(chat ? kWarnEmptyChat : kWarnEmptyCompletion) +
                 (got.whole ? raw_preview(*got.whole) : std::string("(event stream)")));
    }
    print_line(kErrBothEmpty);
    llm::record_call(llm::CallOutcome::Empty);
    jlog(kFailEvent, Json{{"error", kEmptyAnswerKind}});
    co_return std::nullopt;
  } catch (...) {
    failure = current_failure();
  }
  if (sent > 0 || stream.cancel->cancelled()) {
    if (stream.cancel->cancelled()) failure->cancelled = true;
    record_failure(*failure);
    co_return std::nullopt;
  }
  print_line(std::string(kWarnNoStream) + failure->line());
  std::optional<std::string> text =
      co_await whole(c, std::move(messages), std::move(options), start, stream.cancel);
  if (text) stream.on_piece(*text);
  co_return text;
}

}  // namespace sg
