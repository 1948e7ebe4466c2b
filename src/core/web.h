// HTTP-agnostic request, response and route table. The server in http/ speaks Beast and maps
// each request onto these; route handlers elsewhere only see these types.
#pragma once
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace sg::web {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Tells a handler that its client went away (closed or reset the connection) before the answer
// was sent, so that work done only for that answer can stop. Thread-safe.
class ClientGone {
 public:
  // `f` runs once when the client goes, on the server's loop; at once, on the calling thread,
  // when it already has. A handler that listens gives up its answer: the server closes the
  // connection without waiting for it.
  void on_gone(std::function<void()> f);
  bool gone() const;
  // Server side: the client has gone. Returns whether a handler was listening.
  bool mark();

 private:
  mutable std::mutex mu_;
  bool gone_ = false;
  bool listened_ = false;
  std::function<void()> on_gone_;
};

struct Request {
  std::string method;        // "GET", "POST", ...
  std::string path;          // decoded path, without the query
  Pairs query;               // decoded, in order
  Pairs headers;             // names lower-cased, in order
  std::string body;
  std::string client_host;   // peer address
  std::string root_path;     // ROOT_PATH of the application
  std::shared_ptr<ClientGone> client_gone;  // set by the server; null elsewhere (tests)

  std::optional<std::string> header(std::string_view lower_name) const;  // first value
  std::optional<std::string> query_param(std::string_view name) const;   // last value
  std::optional<std::string> cookie(std::string_view name) const;
};

// A response body made while it is sent (Server-Sent Events and the like). The handler
// answers at once with a Response carrying the stream; the server sends the head, then each
// piece as it is written, in order, never compressed nor gathered, and ends the response when
// the producer closes the stream. While nothing is written for `idle_every`, the server sends
// `idle_piece` (a keep-alive). When the client goes away first, the stream calls its gone
// callback once, on the server's loop, and drops what is written after.
// Thread-safe: the producer writes and closes from any thread.
class BodyStream {
 public:
  BodyStream(std::string idle_piece = {}, std::chrono::milliseconds idle_every = {})
      : idle_piece_(std::move(idle_piece)), idle_every_(idle_every) {}

  // Producer side.
  void write(std::string_view piece);
  void close();
  bool client_gone() const;
  // Set before the response is handed over; runs at most once.
  void on_client_gone(std::function<void()> f);

  // Server side.
  const std::string& idle_piece() const { return idle_piece_; }
  std::chrono::milliseconds idle_every() const { return idle_every_; }
  // `wake` runs (on the producer's thread) whenever there is something new to take.
  void set_waker(std::function<void()> wake);
  // What was written since the last take; `closed` tells whether the producer is done.
  std::string take(bool& closed);
  void mark_client_gone();

 private:
  const std::string idle_piece_;
  const std::chrono::milliseconds idle_every_;
  mutable std::mutex mu_;
  std::string pending_;
  bool closed_ = false;
  bool gone_ = false;
  std::function<void()> waker_;
  std::function<void()> on_gone_;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  Pairs headers;  // extra headers
  std::shared_ptr<BodyStream> stream;  // when set, the body is sent from it instead of `body`
};

Response json_response(const Json& body, int status = 200);          // compact JSON
Response detail_response(int status, std::string_view message);       // {"detail": message}

// Thrown from a handler: answered as `status` with {"detail": detail}.
struct HttpError : std::runtime_error {
  int status;
  Json detail;
  HttpError(int s, Json d) : std::runtime_error("http error"), status(s), detail(std::move(d)) {}
};

// One 422 entry: {"loc": [...], "msg": ..., "type": ...}.
Json validation_entry(Json loc, std::string_view msg, std::string_view type);

// Reads a JSON object body field by field, collecting every problem; finish() throws the
// 422 HttpError when there was any. A body that is not JSON is one problem at its position.
class BodyReader {
 public:
  explicit BodyReader(const Request& req);
  // Required when def is nullopt. Accepts only a JSON string.
  std::optional<std::string> str(const char* field, std::optional<std::string> def = std::nullopt);
  // Accepts only a JSON boolean.
  bool boolean(const char* field, bool def);
  // Any JSON value or null; absent gives null.
  Json any(const char* field);
  void finish() const;
  const Json& body() const { return body_; }

 private:
  Json body_;
  Json problems_ = Json::array();
  bool parsed_ = false;
};

// Query parameters: true/false/1/0/yes/no/on/off in any case, integers with optional sign.
class QueryReader {
 public:
  explicit QueryReader(const Request& req) : req_(req) {}
  bool boolean(const char* name, bool def);
  long long integer(const char* name, long long def);
  std::optional<std::string> str(const char* name);
  void finish() const;

 private:
  const Request& req_;
  Json problems_ = Json::array();
};

// A blocking handler: the server runs it on its pool of handler threads.
using Handler = std::function<Response(const Request&)>;

// Completes an asynchronous request: call exactly once, from any thread.
using Respond = std::function<void(Response)>;
// Runs on the request loop and must not block. The request reference is valid only during the
// call: copy what you need. Call `respond` when the answer is ready.
using AsyncHandler = std::function<void(const Request&, Respond)>;

struct Route {
  std::vector<std::string> methods;
  std::string path;
  Handler handler;             // set for a blocking route
  AsyncHandler async_handler;  // set for an asynchronous route
  bool prefix = false;         // matches the path and everything below it (static mounts)
};

// The answer a handler gives for the exception `e`: an HttpError as its status with
// {"detail": ...}, anything else as a plain-text 500 (logged).
Response error_response(std::exception_ptr e);

// Routes in registration order; the first whose path and method match serves a request.
class Routes {
 public:
  void add(std::vector<std::string> methods, std::string path, Handler h, bool prefix = false);
  void add_async(std::vector<std::string> methods, std::string path, AsyncHandler h);
  const std::vector<Route>& all() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace sg::web
