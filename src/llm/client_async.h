// The awaitable forms of LLMClient::chat (whole and streamed), for coroutines on an io_context
// (the request loop): the coroutine waits for the model without holding a thread. Kept apart
// from llm/client.h so that blocking callers need not include Asio; client_async.cpp holds
// every model call, the blocking chat() included, and client.cpp the settings and the
// reading of answers.
#pragma once
#include <chrono>
#include <utility>  // before Asio, which uses std::exchange without including it

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "llm/client.h"

namespace sg {

// The one implementation of a chat call; chat() runs it on a private loop. Each call first
// waits for a turn among the client's calls in flight.
class ChatCall {
 public:
  static boost::asio::awaitable<std::optional<std::string>> run(const LLMClient& client, Json messages, Json options,
                                                                std::shared_ptr<net::Cancel> cancel = nullptr);
  static boost::asio::awaitable<std::optional<std::string>> run_stream(const LLMClient& client, Json messages,
                                                                       Json options, const ChatStream& stream);

 private:
  // The whole (not streamed) call once it has its turn. `started`: when the call began (a
  // stream that failed before its first piece leaves the rest of its deadline, and its cancel,
  // to the whole call).
  static boost::asio::awaitable<std::optional<std::string>> whole(const LLMClient& client, Json messages,
                                                                  Json options,
                                                                  std::chrono::steady_clock::time_point started,
                                                                  std::shared_ptr<net::Cancel> cancel);
};

template <class>
auto LLMClient::async_chat(Json messages, Json options, std::shared_ptr<net::Cancel> cancel) const {
  return ChatCall::run(*this, std::move(messages), std::move(options), std::move(cancel));
}

template <class>
auto LLMClient::async_chat_stream(Json messages, Json options, const ChatStream& stream) const {
  return ChatCall::run_stream(*this, std::move(messages), std::move(options), stream);
}

}  // namespace sg
