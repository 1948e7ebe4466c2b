#include "net/loop.h"

#include <mutex>

#include <boost/asio/io_context.hpp>

namespace sg::net {
namespace {

std::mutex& loop_mutex() {
  static std::mutex mu;
  return mu;
}

boost::asio::any_io_executor& current() {
  // Work posted before the server starts waits on a loop that never runs rather than crashing.
  static boost::asio::io_context idle(1);
  static boost::asio::any_io_executor ex = idle.get_executor();
  return ex;
}

}  // namespace

boost::asio::any_io_executor request_loop() {
  std::lock_guard lk(loop_mutex());
  return current();
}

void set_request_loop(boost::asio::any_io_executor ex) {
  std::lock_guard lk(loop_mutex());
  current() = std::move(ex);
}

}  // namespace sg::net
