#include "net/http_client.h"

#include <utility>  // before Asio, which uses std::exchange without including it

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/http_client_async.h"
#include "net/http_client_lookup_pool.h"
#include "util/json.h"
#include "util/text.h"

// GCC 12 takes the recycled coroutine frames of Asio's awaitables for a new/delete mismatch;
// the frames are allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace sg::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
constexpr double kMaxTimeoutSecs = 1e9;  // keeps chrono arithmetic far from overflow
constexpr std::chrono::milliseconds kMaxWait{static_cast<long long>(kMaxTimeoutSecs * 1000)};
constexpr const char* kUserAgent = "stillglass";

// Where a request goes, split out of its URL.
struct Target {
  bool tls = false;
  std::string host;         // without IPv6 brackets
  std::string port;
  std::string path;         // origin-form: path and query, fragment dropped
  std::string host_header;  // what the Host header carries
  bool host_is_ip = false;
  std::string where() const { return host_header; }  // for messages: never path or query
};

[[noreturn]] void fail(ErrorKind kind, const std::string& message) {
  throw HttpError(kind, message);
}

std::string secs(std::chrono::milliseconds ms) {
  return sg::format_double(static_cast<double>(ms.count()) / 1000.0) + "s";
}

// When one wait ends: at its own limit, or at the request's deadline when that comes first.
struct Until {
  Clock::time_point at;
  bool deadline = false;  // the request's deadline, not the phase's own limit
};

// The whole-request limit, fixed when the request starts.
struct Budget {
  Clock::time_point start;
  Clock::time_point deadline;
  std::chrono::milliseconds total;

  static Budget of(const Request& req) {
    auto total = req.deadline;
    if (total <= std::chrono::milliseconds::zero()) {
      const auto longest = std::min(std::max({req.timeouts.connect, req.timeouts.send, req.timeouts.read}), kMaxWait);
      total = kDefaultDeadlinePhases * longest;
    }
    total = std::min(total, kDefaultDeadlinePhases * kMaxWait);
    const auto now = Clock::now();
    return Budget{now, now + total, total};
  }

  // A wait of `limit` from `from`, cut short by the deadline. Ties go to the phase, so a
  // request whose every limit is zero still reports the phase that timed out.
  Until until(Clock::time_point from, std::chrono::milliseconds limit) const {
    const auto own = from + std::min(limit, kMaxWait);
    return deadline < own ? Until{deadline, true} : Until{own, false};
  }
  Until within(std::chrono::milliseconds limit) const { return until(Clock::now(), limit); }
};

[[noreturn]] void fail_deadline(const Budget& b, const Target& t) {
  fail(ErrorKind::DeadlineTimeout,
       "request to " + t.where() + " did not finish within its deadline of " + secs(b.total));
}

bool has_ctl_or_space(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

bool is_token(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

Target parse_url(std::string_view url) {
  if (url.empty() || has_ctl_or_space(url)) fail(ErrorKind::InvalidRequest, "invalid URL");
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) fail(ErrorKind::InvalidRequest, "URL without scheme");
  const std::string scheme = sg::text::ascii_lower(url.substr(0, sep));
  Target t;
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    fail(ErrorKind::InvalidRequest, "unsupported URL scheme '" + scheme + "'");
  }
  const size_t auth_begin = sep + 3;
  size_t auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  const std::string_view authority = url.substr(auth_begin, auth_end - auth_begin);
  // Credentials in the URL would end up in Host handling and messages; refuse them outright.
  if (authority.find('@') != std::string_view::npos)
    fail(ErrorKind::InvalidRequest, "credentials in the URL are not supported");

  std::string_view host;
  std::string_view port;
  bool bracketed = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) fail(ErrorKind::InvalidRequest, "invalid URL host");
    host = authority.substr(1, close - 1);
    bracketed = true;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') fail(ErrorKind::InvalidRequest, "invalid URL host");
      port = rest.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) fail(ErrorKind::InvalidRequest, "URL without host");
  const std::string default_port = t.tls ? "443" : "80";
  if (port.empty()) {
    t.port = default_port;
  } else {
    auto n = sg::parse_int(port);
    if (!n || *n < 1 || *n > 65535 || port.find_first_not_of("0123456789") != std::string_view::npos)
      fail(ErrorKind::InvalidRequest, "invalid URL port");
    t.port = std::to_string(*n);
  }
  t.host = std::string(host);
  error_code ec;
  asio::ip::make_address(t.host, ec);
  t.host_is_ip = !ec;
  t.host_header = bracketed ? "[" + t.host + "]" : t.host;
  if (t.port != default_port) t.host_header += ":" + t.port;

  std::string_view path = url.substr(auth_end);
  if (const size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (path.empty() || path.front() == '?') t.path = "/";
  t.path += path;
  return t;
}

bool header_named(std::string_view name, std::string_view lower) {
  return sg::text::ascii_lower(name) == lower;
}

http::request<http::string_body> build_message(const Request& req, const Target& t) {
  if (!is_token(req.method)) fail(ErrorKind::InvalidRequest, "invalid HTTP method");
  http::request<http::string_body> msg;
  msg.method_string(req.method);
  msg.target(t.path);
  msg.version(11);
  msg.set(http::field::host, t.host_header);
  msg.set(http::field::user_agent, kUserAgent);
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name)) fail(ErrorKind::InvalidRequest, "invalid header name");
    // The value is not echoed: it may be a credential.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      fail(ErrorKind::InvalidRequest, "header '" + name + "' holds a line break or NUL");
    if (header_named(name, "host") || header_named(name, "user-agent"))
      msg.set(name, value);
    else
      msg.insert(name, value);
  }
  msg.body() = req.body;
  msg.prepare_payload();
  return msg;
}

// One shared context for the system trust store; a request with extra CAs gets its own.
std::shared_ptr<ssl::context> tls_context(const TlsOptions& opts) {
  auto make = [] {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    return ctx;
  };
  try {
    if (opts.extra_ca_pem.empty()) {
      static const std::shared_ptr<ssl::context> shared = make();
      return shared;
    }
    auto ctx = make();
    error_code ec;
    ctx->add_certificate_authority(asio::buffer(opts.extra_ca_pem), ec);
    if (ec) fail(ErrorKind::Tls, "invalid extra CA certificate: " + ec.message());
    return ctx;
  } catch (const boost::system::system_error& e) {
    fail(ErrorKind::Tls, std::string("cannot set up TLS: ") + e.what());
  }
}

std::mutex g_hook_mu;
std::function<void(const std::string&)> g_before_lookup;

std::function<void(const std::string&)> before_lookup() {
  std::lock_guard lk(g_hook_mu);
  return g_before_lookup;
}

LookupPool& lookup_pool() {
  static LookupPool pool(kNameLookupThreads, kNameLookupQueue);
  return pool;
}

// A host-name lookup on a thread of the lookup pool: getaddrinfo cannot be interrupted, so when
// the connect limit passes first the request ends and the lookup is left to finish unobserved.
struct Lookup {
  std::mutex mu;
  // Exists only while the request waits, and is used and released on the request's executor:
  // the lookup thread may outlive the request's io_context, and the timer must not.
  std::unique_ptr<asio::steady_timer> wake;
  bool done = false;
  tcp::resolver::results_type results;
  error_code ec;

  bool waiting() {
    std::lock_guard lk(mu);
    return wake != nullptr;
  }
};

// Runs on a pool thread. A lookup whose request has ended is skipped: under a slow name server
// the queue then drains as fast as requests give up.
void look_up(const std::shared_ptr<Lookup>& st, const std::string& host, const std::string& port) {
  if (!st->waiting()) return;
  if (auto hook = before_lookup()) hook(host);
  if (!st->waiting()) return;
  asio::io_context own;
  tcp::resolver resolver(own);
  error_code lookup_ec;
  auto results = resolver.resolve(host, port, lookup_ec);
  std::lock_guard lk(st->mu);
  st->results = std::move(results);
  st->ec = lookup_ec;
  st->done = true;
  // While the request waits its io_context is alive, so posting to it is safe.
  if (st->wake)
    asio::post(st->wake->get_executor(), [st] {
      if (st->wake) st->wake->cancel();
    });
}

// The executor must not run handlers concurrently (one thread or a strand). A cancel ends the
// wait at once; the lookup itself finishes unobserved.
asio::awaitable<tcp::resolver::results_type> resolve(const Target& t, Until until, const Budget& b,
                                                     const std::shared_ptr<Cancel>& cancel) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  if (t.host_is_ip) {
    tcp::resolver numeric(ex);  // no lookup: converts the address at once
    auto results = numeric.resolve(t.host, t.port, tcp::resolver::numeric_host, ec);
    if (ec) fail(ErrorKind::Connect, "cannot resolve " + t.where() + ": " + ec.message());
    co_return results;
  }
  auto st = std::make_shared<Lookup>();
  st->wake = std::make_unique<asio::steady_timer>(ex, until.at);
  bool accepted = false;
  try {
    accepted = lookup_pool().try_post([st, host = t.host, port = t.port] { look_up(st, host, port); });
  } catch (const std::system_error& e) {
    fail(ErrorKind::Connect, "cannot resolve " + t.where() + ": " + e.what());
  }
  if (!accepted)
    fail(ErrorKind::Connect, "cannot resolve " + t.where() + ": every name lookup thread is busy (" +
                                 std::to_string(kNameLookupThreads + kNameLookupQueue) +
                                 " lookups running or waiting)");
  {
    // Released however the wait ends, also when the frame is destroyed without resuming.
    struct Release {
      Lookup& s;
      Cancel* cancel;
      ~Release() {
        if (cancel) cancel->set_closer(nullptr);
        std::lock_guard lk(s.mu);
        s.wake.reset();
      }
    } release{*st, cancel.get()};
    // Both run on this executor, so the timer is still there when the cancel comes.
    if (cancel) cancel->set_closer([timer = st->wake.get()] { timer->cancel(); });
    // Ends at the deadline, or earlier when the lookup thread or a cancel wakes it.
    if (!cancel || !cancel->cancelled())
      co_await st->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (cancel && cancel->cancelled()) fail(ErrorKind::Cancelled, "request to " + t.where() + " cancelled");
  std::lock_guard lk(st->mu);
  if (!st->done && until.deadline) fail_deadline(b, t);
  if (!st->done) fail(ErrorKind::ConnectTimeout, "resolving " + t.where() + " timed out");
  if (st->ec) fail(ErrorKind::Connect, "cannot resolve " + t.where() + ": " + st->ec.message());
  co_return st->results;
}

asio::awaitable<void> connect(beast::tcp_stream& stream, const tcp::resolver::results_type& results,
                              const Target& t, Until until, const Budget& b, std::chrono::milliseconds limit) {
  stream.expires_at(until.at);
  error_code ec;
  co_await stream.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout && until.deadline) fail_deadline(b, t);
  if (ec == beast::error::timeout)
    fail(ErrorKind::ConnectTimeout, "connecting to " + t.where() + " timed out after " + secs(limit));
  if (ec) fail(ErrorKind::Connect, "cannot connect to " + t.where() + ": " + ec.message());
}

std::string tls_failure(SSL* ssl, const error_code& ec) {
  std::string msg = ec.message();
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) msg += std::string(": ") + X509_verify_cert_error_string(verify);
  return msg;
}

// Checks the chain and the name the URL gave (an IP literal against IP entries), and sends
// SNI for host names.
void set_up_verification(beast::ssl_stream<beast::tcp_stream>& stream, const Target& t,
                         const TlsOptions& opts) {
  SSL* ssl = stream.native_handle();
  if (!t.host_is_ip && !SSL_set_tlsext_host_name(ssl, t.host.c_str()))
    fail(ErrorKind::Tls, "cannot set TLS server name for " + t.where());
  if (!opts.verify) {
    stream.set_verify_mode(ssl::verify_none);
    return;
  }
  stream.set_verify_mode(ssl::verify_peer);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int set = t.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str())
                               : X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
  if (set != 1) fail(ErrorKind::Tls, "cannot set TLS host check for " + t.where());
}

bool closed_early(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == ssl::error::stream_truncated;
}

template <class Stream>
asio::awaitable<Response> exchange(Stream& stream, http::request<http::string_body>& msg,
                                   const Request& req, const Budget& b, const Target& t) {
  const Timeouts& timeouts = req.timeouts;
  auto& lowest = beast::get_lowest_layer(stream);
  error_code ec;
  const Until send_until = b.within(timeouts.send);
  lowest.expires_at(send_until.at);
  co_await http::async_write(stream, msg, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout && send_until.deadline) fail_deadline(b, t);
  if (ec == beast::error::timeout)
    fail(ErrorKind::SendTimeout, "sending to " + t.where() + " timed out after " + secs(timeouts.send));
  if (ec) fail(ErrorKind::Send, "cannot send to " + t.where() + ": " + ec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(req.max_body_bytes);
  parser.header_limit(kMaxHeaderBytes);
  if (msg.method() == http::verb::head) parser.skip(true);
  std::size_t delivered = 0;  // body bytes handed to on_body
  // One limit per wait for data, and the deadline for the whole response: a slow but steady
  // body is fine until the deadline.
  while (!parser.is_done()) {
    const Until read_until = b.within(timeouts.read);
    lowest.expires_at(read_until.at);
    co_await http::async_read_some(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      const std::string& body = parser.get().body();
      if (req.on_body && parser.is_header_done() && body.size() > delivered) {
        req.on_body(static_cast<int>(parser.get().result_int()), std::string_view(body).substr(delivered));
        delivered = body.size();
        if (!req.keep_body) {
          // The body reader appends at the string's current end, so it may be emptied here.
          parser.get().body().clear();
          delivered = 0;
        }
      }
      continue;
    }
    if (ec == beast::error::timeout && read_until.deadline) fail_deadline(b, t);
    if (ec == beast::error::timeout)
      fail(ErrorKind::ReadTimeout,
           "no response data from " + t.where() + " within " + secs(timeouts.read));
    // A TLS peer that closes without close_notify still ends a body delimited by closing.
    if (ec == ssl::error::stream_truncated && parser.got_some() && parser.need_eof()) {
      error_code eof_ec;
      parser.put_eof(eof_ec);
      if (!eof_ec) break;
    }
    if (ec == http::error::body_limit)
      fail(ErrorKind::Receive, "response from " + t.where() + " is larger than " +
                                   std::to_string(req.max_body_bytes) + " bytes");
    if (closed_early(ec))
      fail(ErrorKind::Receive, "connection to " + t.where() + " closed before the response was complete");
    if (ec.category() == http::make_error_code(http::error::bad_version).category())
      fail(ErrorKind::Protocol, "malformed HTTP response from " + t.where() + ": " + ec.message());
    fail(ErrorKind::Receive, "cannot read from " + t.where() + ": " + ec.message());
  }
  lowest.expires_never();
  lowest.socket().shutdown(tcp::socket::shutdown_both, ec);

  auto& res = parser.get();
  Response out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    const auto name = field.name_string();
    out.headers.emplace_back(sg::text::ascii_lower(std::string_view(name.data(), name.size())),
                             std::string(field.value()));
  }
  out.body = std::move(res.body());
  co_return out;
}

}  // namespace

Timeouts Timeouts::uniform(double seconds) {
  std::chrono::milliseconds ms{0};
  if (seconds > 0) {
    seconds = std::min(seconds, kMaxTimeoutSecs);
    ms = std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
  }
  return Timeouts{ms, ms, ms};
}

std::optional<std::string> Response::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidRequest: return "InvalidRequest";
    case ErrorKind::Connect: return "ConnectError";
    case ErrorKind::ConnectTimeout: return "ConnectTimeout";
    case ErrorKind::Tls: return "TLSError";
    case ErrorKind::Send: return "SendError";
    case ErrorKind::SendTimeout: return "SendTimeout";
    case ErrorKind::Receive: return "ReceiveError";
    case ErrorKind::ReadTimeout: return "ReadTimeout";
    case ErrorKind::DeadlineTimeout: return "DeadlineTimeout";
    case ErrorKind::Protocol: return "ProtocolError";
    case ErrorKind::Cancelled: return "Cancelled";
  }
  return "HttpError";
}

namespace {

// While the request has a connection, a cancel closes it.
class CloserGuard {
 public:
  template <class Stream>
  CloserGuard(const std::shared_ptr<Cancel>& cancel, Stream& stream) : cancel_(cancel) {
    if (cancel_) cancel_->set_closer([&stream] { beast::get_lowest_layer(stream).close(); });
  }
  ~CloserGuard() {
    if (cancel_) cancel_->set_closer(nullptr);
  }
  CloserGuard(const CloserGuard&) = delete;
  CloserGuard& operator=(const CloserGuard&) = delete;

 private:
  std::shared_ptr<Cancel> cancel_;
};

// A cancel that came while no connection was open closed nothing.
void stop_if_cancelled(const Request& req, const Target& t) {
  if (req.cancel && req.cancel->cancelled())
    fail(ErrorKind::Cancelled, "request to " + t.where() + " cancelled");
}

std::atomic<std::size_t> g_requests_under_way{0};

// Counts one request from its lookup to its end.
struct UnderWay {
  UnderWay() { g_requests_under_way.fetch_add(1, std::memory_order_relaxed); }
  ~UnderWay() { g_requests_under_way.fetch_sub(1, std::memory_order_relaxed); }
  UnderWay(const UnderWay&) = delete;
  UnderWay& operator=(const UnderWay&) = delete;
};

asio::awaitable<Response> fetch_once(const Request& req, const Target& t) {
  auto msg = build_message(req, t);
  const Budget b = Budget::of(req);
  // Lookup, connect and TLS handshake share the connect limit.
  const Until connect_until = b.until(b.start, req.timeouts.connect);
  auto ex = co_await asio::this_coro::executor;
  const UnderWay counted;
  // The lookup's wait has its own cancel; the connection's closer takes over after it.
  const auto results = co_await resolve(t, connect_until, b, req.cancel);

  if (!t.tls) {
    beast::tcp_stream stream(ex);
    CloserGuard closer(req.cancel, stream);
    co_await connect(stream, results, t, connect_until, b, req.timeouts.connect);
    stop_if_cancelled(req, t);
    co_return co_await exchange(stream, msg, req, b, t);
  }

  const auto ctx = tls_context(req.tls);  // outlives the stream below
  beast::ssl_stream<beast::tcp_stream> stream(ex, *ctx);
  CloserGuard closer(req.cancel, stream);
  set_up_verification(stream, t, req.tls);
  co_await connect(beast::get_lowest_layer(stream), results, t, connect_until, b, req.timeouts.connect);
  stop_if_cancelled(req, t);
  beast::get_lowest_layer(stream).expires_at(connect_until.at);
  error_code ec;
  co_await stream.async_handshake(ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout && connect_until.deadline) fail_deadline(b, t);
  if (ec == beast::error::timeout)
    fail(ErrorKind::ConnectTimeout,
         "TLS handshake with " + t.where() + " timed out after " + secs(req.timeouts.connect));
  if (ec)
    fail(ErrorKind::Tls, "TLS handshake with " + t.where() + " failed: " +
                             tls_failure(stream.native_handle(), ec));
  stop_if_cancelled(req, t);
  co_return co_await exchange(stream, msg, req, b, t);
}

}  // namespace

void Cancel::cancel() {
  cancelled_.store(true, std::memory_order_release);
  if (auto close = std::move(closer_)) close();
}

boost::asio::awaitable<Response> async_fetch(Request req) {
  const Target t = parse_url(req.url);
  if (!req.cancel) co_return co_await fetch_once(req, t);
  if (req.cancel->cancelled()) fail(ErrorKind::Cancelled, "request to " + t.where() + " cancelled");
  std::exception_ptr error;
  try {
    co_return co_await fetch_once(req, t);
  } catch (...) {
    error = std::current_exception();
  }
  // Whatever the closed connection made the request fail with, it was cancelled.
  if (req.cancel->cancelled()) fail(ErrorKind::Cancelled, "request to " + t.where() + " cancelled");
  std::rethrow_exception(error);
}

std::size_t outgoing_in_use() {
  return g_requests_under_way.load(std::memory_order_relaxed) + lookup_pool().in_use();
}

Response fetch(const Request& req) {
  // A private loop per call: the blocking form shares nothing with other calls.
  asio::io_context ioc(1);
  std::exception_ptr error;
  std::optional<Response> out;
  asio::co_spawn(ioc, async_fetch(req), [&](std::exception_ptr e, Response r) {
    if (e)
      error = e;
    else
      out = std::move(r);
  });
  ioc.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

std::string query_string(const Headers& params) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view s) {
    for (const char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
          c == '-' || c == '.' || c == '_' || c == '~') {
        out += c;
      } else {
        out += '%';
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

Request json_request(std::string method, std::string url, const Json& body, Timeouts timeouts) {
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = sg::json::dump_compact(body);
  req.timeouts = timeouts;
  return req;
}

namespace testing {

void set_before_name_lookup(std::function<void(const std::string& host)> hook) {
  std::lock_guard lk(g_hook_mu);
  g_before_lookup = std::move(hook);
}

std::size_t name_lookups_in_use() { return lookup_pool().in_use(); }

}  // namespace testing

}  // namespace sg::net
