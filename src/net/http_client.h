// Outgoing HTTP/1.1 requests over plain TCP or TLS, one new connection per request. This
// header is the blocking form and stays free of Asio/Beast; coroutines on an io_context use
// net/http_client_async.h instead.
//
// Every phase has its own limit (connecting, sending, each wait for response data), and the
// whole exchange has a deadline besides, so a peer that sends a byte now and then cannot keep
// a request open for ever. Redirects are returned as they are, never followed. TLS verifies the
// certificate chain and the host name by default and sends SNI.
//
// Host names are looked up on a small shared pool of threads (kNameLookupThreads, with at most
// kNameLookupQueue lookups waiting); when it is full a request fails at once with
// ErrorKind::Connect rather than waiting. Numeric addresses need no lookup. All functions are
// safe to call from many threads at once.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace sg::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Largest response body a request accepts unless it asks for less.
constexpr std::uint64_t kMaxResponseBytes = 64ull * 1024 * 1024;
// A request without a deadline of its own gets this many times its longest phase limit.
constexpr int kDefaultDeadlinePhases = 3;
// Threads for host-name lookups, and lookups that may wait for one of them.
constexpr std::size_t kNameLookupThreads = 4;
constexpr std::size_t kNameLookupQueue = 16;

struct Timeouts {
  std::chrono::milliseconds connect{30000};  // name resolution, TCP connect and TLS handshake
  std::chrono::milliseconds send{30000};     // writing the whole request
  std::chrono::milliseconds read{30000};     // each wait for response data
  // The same limit for every phase; non-positive or NaN gives 0 (every phase times out).
  static Timeouts uniform(double seconds);
};

struct TlsOptions {
  bool verify = true;        // certificate chain and host name
  std::string extra_ca_pem;  // PEM certificates trusted in addition to the system store
};

// Lets a party other than the caller end a request under way: cancel() closes its connection
// (or ends its wait for a host-name lookup) and the request fails with ErrorKind::Cancelled.
// Call cancel() on the executor that runs the request (the request loop, for async_fetch from
// a coroutine on it).
class Cancel {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }  // from any thread
  // The waiting side: what cancel() runs to end the wait under way (close a connection, wake
  // a timer); set it empty when the wait ends. Runs at most once.
  void set_closer(std::function<void()> close) { closer_ = std::move(close); }

 private:
  std::atomic<bool> cancelled_{false};
  std::function<void()> closer_;
};

struct Request {
  std::string method = "GET";
  std::string url;   // http:// or https://, host, optional port, path and query
  Headers headers;   // sent as given, after Host; Content-Length is computed
  std::string body;
  Timeouts timeouts;
  // The whole exchange (lookup, connect, TLS, sending, the complete response) must end within
  // this, however steadily the peer sends. Zero or less: kDefaultDeadlinePhases times the
  // longest limit of `timeouts`.
  std::chrono::milliseconds deadline{0};
  // A larger response body fails the request with ErrorKind::Receive.
  std::uint64_t max_body_bytes = kMaxResponseBytes;
  TlsOptions tls;
  // Called with the response status and each piece of its body as it arrives, on the thread
  // that runs the request; the body is still gathered whole into the Response unless
  // `keep_body` is false. Empty: none. An exception it throws ends the request with that error.
  std::function<void(int status, std::string_view piece)> on_body;
  // False: what on_body was handed is dropped at once and Response::body stays empty, so a
  // long stream costs no memory beyond the piece in hand (max_body_bytes still bounds it).
  bool keep_body = true;
  std::shared_ptr<Cancel> cancel;  // null: the request cannot be cancelled
};

struct Response {
  int status = 0;
  Headers headers;   // names lower-cased, in the order received
  std::string body;  // decoded from chunked transfer when needed; never decompressed

  std::optional<std::string> header(std::string_view lower_name) const;  // first value
  bool ok() const { return status >= 200 && status <= 299; }
};

enum class ErrorKind {
  InvalidRequest,  // URL or header that cannot be sent as given
  Connect,         // resolution or TCP connect failed, or no lookup thread free
  ConnectTimeout,
  Tls,             // handshake or verification failed
  Send,
  SendTimeout,
  Receive,         // connection lost, response too large
  ReadTimeout,
  DeadlineTimeout,  // the request's deadline passed, whatever phase it was in
  Protocol,        // the peer's answer is not HTTP/1.x
  Cancelled,       // Cancel::cancel() ended it
};

// "ConnectError", "ReadTimeout", ...: the name shown in error lines.
const char* kind_name(ErrorKind kind);

// The one error fetch throws. Messages name the host and port, never the path, query or
// headers, so credentials carried there cannot leak into logs.
class HttpError : public std::runtime_error {
 public:
  HttpError(ErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

// Outgoing requests under way (from their host-name lookup to their end) plus host-name
// lookups still running or waiting, each of which may hold a descriptor. The server counts
// them against its connection cap. From any thread.
std::size_t outgoing_in_use();

// Sends `req` and returns the response whatever its status. Blocks the calling thread.
// Throws HttpError.
Response fetch(const Request& req);

// "a=1&b=x%2Fy": each name and value percent-encoded except for unreserved characters
// (letters, digits, "-._~"), for appending to a URL after "?".
std::string query_string(const Headers& params);

// A request with a compact JSON body and "Content-Type: application/json".
Request json_request(std::string method, std::string url, const Json& body,
                     Timeouts timeouts = {});

namespace testing {
// Runs on the lookup thread before each host-name lookup (never for a literal address), so
// a test can make a lookup as slow as a failing name server. Empty: none. A lookup whose
// request has already ended is skipped, before the hook and after it.
void set_before_name_lookup(std::function<void(const std::string& host)> hook);

// Lookups accepted by the shared pool and not yet finished (running or waiting).
std::size_t name_lookups_in_use();
}  // namespace testing

}  // namespace sg::net
