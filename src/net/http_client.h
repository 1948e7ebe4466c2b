// Outgoing HTTP/1.1 requests over plain TCP or TLS, one new connection per request. This
// header is the blocking form and stays free of Asio/Beast; coroutines on an io_context use
// net/http_client_async.h instead.
//
// Every phase has its own limit (connecting, sending, each wait for response data), none of
// them a deadline for the whole exchange. Redirects are returned as they are, never followed.
// TLS verifies the certificate chain and the host name by default and sends SNI.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace sg::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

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

struct Request {
  std::string method = "GET";
  std::string url;   // http:// or https://, host, optional port, path and query
  Headers headers;   // sent as given, after Host; Content-Length is computed
  std::string body;
  Timeouts timeouts;
  TlsOptions tls;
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
  Connect,         // resolution or TCP connect failed
  ConnectTimeout,
  Tls,             // handshake or verification failed
  Send,
  SendTimeout,
  Receive,         // connection lost, response too large
  ReadTimeout,
  Protocol,        // the peer's answer is not HTTP/1.x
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
// a test can make a lookup as slow as a failing name server. Empty: none.
void set_before_name_lookup(std::function<void(const std::string& host)> hook);
}  // namespace testing

}  // namespace sg::net
