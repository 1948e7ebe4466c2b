// The request loop's executor, published by the HTTP server before it accepts connections so
// that asynchronous handlers and background tasks can co_spawn their coroutines onto it, and
// `on_pool`, which lets such a coroutine run a blocking step on a thread pool without holding
// the loop. Thread-safe: the executor is set once at start (or per test server) and read from
// any thread.
#pragma once
#include <utility>  // before Asio, which uses std::exchange without including it

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/pool.h"

namespace sg::net {

// The request loop's executor. Before the server sets it, an executor of a loop nobody runs.
boost::asio::any_io_executor request_loop();
void set_request_loop(boost::asio::any_io_executor ex);

// Runs `step` (returning a value, not void) on `pool` and resumes the awaiting coroutine on its
// own executor with the result, or with the exception the step threw. `step` lives in the
// coroutine frame, so it may refer to the coroutine's locals.
template <class Step>
boost::asio::awaitable<std::invoke_result_t<Step&>> on_pool(ThreadPool& pool, Step step) {
  using Result = std::invoke_result_t<Step&>;
  static_assert(!std::is_void_v<Result>, "a pool step returns its result");
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [&pool, &step, ex](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    pool.post([h, &step, ex] {
      std::exception_ptr error;
      std::optional<Result> result;
      try {
        result.emplace(step());
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(ex, [h, error, result = std::move(result)]() mutable {
        if (error) (*h)(error, Result{});
        else (*h)(nullptr, std::move(*result));
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Result)>(
      initiate, asio::use_awaitable);
}

}  // namespace sg::net
