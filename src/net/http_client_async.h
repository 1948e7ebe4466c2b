// The asynchronous form of net/http_client.h, for coroutines on an io_context (the request
// loop): the coroutine waits for the exchange without holding its thread.
#pragma once
#include <utility>  // Asio 1.74 uses std::exchange without including it

#include <boost/asio/awaitable.hpp>

#include "net/http_client.h"

namespace sg::net {

// Same contract as fetch(): the response whatever its status, or HttpError thrown into the
// awaiting coroutine. Runs on the awaiting coroutine's executor.
boost::asio::awaitable<Response> async_fetch(Request req);

}  // namespace sg::net
