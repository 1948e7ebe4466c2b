#include <utility>  // before Asio, which forgets it in 1.74

#include "http/server.h"

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <csignal>
#include <memory>
#include <optional>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/settings.h"
#include "http/request_reader.h"
#include "net/http_client.h"
#include "net/loop.h"
#include "util/pool.h"

namespace sg::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto kStopPoll = std::chrono::milliseconds(20);
// After an accept error (out of descriptors, memory), wait before trying again instead of
// spinning on a listener that stays readable.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// Descriptors kept free for accepting and answering (SQLite, prompt files, the listener) when
// the cap is derived, besides an eighth of the limit. Outgoing calls count against the cap.
constexpr size_t kReservedDescriptors = 64;
constexpr size_t kMinConnections = 16;
// A refused request's unread bytes are drained for this long so the refusal is not lost to a
// reset caused by closing with unread data.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1 << 20;
constexpr const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
// Bytes asked of the socket per read.
constexpr size_t kReadChunk = 64 * 1024;
// While a request is handled its connection is read to notice the client leaving; a client
// that has sent this much ahead is plainly still there, and is not read further.
constexpr size_t kWatchBytes = kReadChunk;

size_t derived_connection_cap() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  size_t limit = static_cast<size_t>(rl.rlim_cur);
  size_t reserve = kReservedDescriptors + limit / 8;
  return limit > reserve + kMinConnections ? limit - reserve : kMinConnections;
}

// Errors of the request's own bytes, as opposed to the connection ending or timing out.
bool malformed(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more;
}

class Server;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server& srv);
  void start();
  void close_if_idle();

 private:
  void read_header();
  void read_header_bytes();
  void parse_header();
  void on_header(beast::error_code ec);
  void read_body();
  void on_body(beast::error_code ec);
  void handle_request();
  void refuse(Refusal r);
  void write(web::Response res, bool head);
  void on_write(beast::error_code ec);
  // A streamed body: the head, then each piece as the producer writes it (chunked for
  // HTTP/1.1, delimited by closing for 1.0); the connection closes after it.
  void write_stream(web::Response res);
  // One read at a time watches the client while its request is handled, and then while its
  // stream is written: the end of the connection means the client has gone.
  void watch();
  void on_watch(beast::error_code ec, std::size_t n);
  void next_request();
  void pump();
  void schedule(std::chrono::steady_clock::time_point due);
  void on_stream_timer();
  void finish_stream();
  void linger();
  void close();

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  size_t head_bytes_ = 0;  // of the request being read, counted against the header limit
  bhttp::response<bhttp::string_body> res_;
  std::shared_ptr<web::BodyStream> body_stream_;
  std::unique_ptr<bhttp::response<bhttp::empty_body>> stream_head_;
  std::unique_ptr<bhttp::response_serializer<bhttp::empty_body>> stream_sr_;
  std::string stream_out_;  // the bytes being written
  // One timer for the write limit and the keep-alive, armed only when something is due before
  // the time it is armed for (rarely: it is not re-armed per write).
  std::optional<asio::steady_timer> stream_timer_;
  std::chrono::steady_clock::time_point stream_timer_at_ = std::chrono::steady_clock::time_point::max();
  unsigned stream_timer_gen_ = 0;
  std::chrono::steady_clock::time_point stream_write_started_{}, stream_write_ended_{};
  std::shared_ptr<std::atomic<bool>> stream_pump_posted_ = std::make_shared<std::atomic<bool>>(false);
  bool stream_writing_ = false;
  bool stream_done_ = false;
  bool stream_chunked_ = true;
  bool streaming_ = false;  // the stream's head is written: the watch serves the stream
  bool reading_ = false;    // a watch read is under way
  bool resume_ = false;     // the answer is written: the cancelled watch read goes on to the next request
  std::shared_ptr<web::ClientGone> gone_;  // of the request being handled
  Server& srv_;
  std::string client_host_;
  bool first_ = true;
  bool busy_ = false;
  bool keep_alive_ = false;
  bool counted_ = false;
  bool refused_ = false;
  bool lingering_ = false;
  bool closed_ = false;
  size_t drained_ = 0;
  unsigned version_ = 11;  // answer in the request's HTTP version
};

class Server {
 public:
  Server(web::Routes routes, const ServerOptions& opts)
      : opts_(opts), stack_(std::make_shared<const web::Routes>(std::move(routes)), opts.stack),
        pool_(opts.handler_threads), acceptor_(ioc_), signals_(ioc_, SIGINT, SIGTERM), stop_timer_(ioc_),
        backoff_timer_(ioc_),
        max_connections_(opts.max_connections ? opts.max_connections : derived_connection_cap()) {}

  void listen() {
    beast::error_code ec;
    auto addr = asio::ip::make_address(opts_.host, ec);
    if (ec) {
      // A host name rather than an address: resolve it.
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(opts_.host, std::to_string(opts_.port), ec);
      if (ec || results.empty()) {
        throw StartError("cannot resolve HOST " + opts_.host + ": " + ec.message());
      }
      bind(results.begin()->endpoint());
      return;
    }
    bind(tcp::endpoint(addr, opts_.port));
  }

  void run() {
    net::set_request_loop(ioc_.get_executor());
    signals_.async_wait([this](beast::error_code ec, int) {
      if (!ec) begin_stop();
    });
    accept();
    if (opts_.on_listening) opts_.on_listening(acceptor_.local_endpoint().port());
    ioc_.run();
  }

  bool stopping() const { return stopping_; }
  bool runs_inline(const std::string& path) const {
    for (const auto& p : opts_.inline_paths) {
      if (p == path) return true;
    }
    return false;
  }
  const ServerOptions& opts() const { return opts_; }
  const Stack& stack() const { return stack_; }
  ThreadPool& pool() { return pool_; }
  void forget(Session* s) { sessions_.erase(s); }
  std::atomic<int>& inflight() { return inflight_; }

 private:
  void bind(const tcp::endpoint& ep) {
    beast::error_code ec;
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      throw StartError("cannot listen on " + opts_.host + ":" + std::to_string(opts_.port) + ": " +
                       ec.message());
    }
  }

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (stopping_) return;
      if (ec) {
        if (ec == asio::error::connection_aborted) return accept();
        backoff_timer_.expires_after(kAcceptBackoff);
        backoff_timer_.async_wait([this](beast::error_code) {
          if (!stopping_) accept();
        });
        return;
      }
      // Outgoing calls (the model's, the Bot API's) hold descriptors too.
      if (sessions_.size() + net::outgoing_in_use() >= max_connections_) {
        // Over the cap: answer nothing and free the descriptor at once.
        socket.close(ec);
        return accept();
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto s = std::make_shared<Session>(std::move(socket), *this);
      sessions_.emplace(s.get(), s);
      s->start();
      accept();
    });
  }

  // Stop accepting, close idle connections, give in-flight requests the grace period.
  void begin_stop() {
    if (stopping_) return;
    stopping_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    backoff_timer_.cancel();
    for (auto& [ptr, weak] : std::unordered_map<Session*, std::weak_ptr<Session>>(sessions_)) {
      if (auto s = weak.lock()) s->close_if_idle();
    }
    deadline_ = std::chrono::steady_clock::now() + opts_.stop_grace;
    poll_stop();
  }

  void poll_stop() {
    if (inflight_.load() == 0 || std::chrono::steady_clock::now() >= deadline_) {
      ioc_.stop();
      return;
    }
    stop_timer_.expires_after(kStopPoll);
    stop_timer_.async_wait([this](beast::error_code) { poll_stop(); });
  }

  ServerOptions opts_;
  Stack stack_;
  ThreadPool pool_;
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer stop_timer_;
  asio::steady_timer backoff_timer_;
  size_t max_connections_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
  std::atomic<int> inflight_{0};
  bool stopping_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

Session::Session(tcp::socket socket, Server& srv) : stream_(std::move(socket)), srv_(srv) {
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) client_host_ = ep.address().to_string();
}

void Session::start() { read_header(); }

void Session::close_if_idle() {
  if (!busy_) close();
}

void Session::read_header() {
  parser_.emplace();
  parser_->body_limit(srv_.opts().body_limit);
  head_bytes_ = 0;
  stream_.expires_after(first_ ? srv_.opts().first_request_timeout : srv_.opts().keep_alive_timeout);
  if (buffer_.size() > 0) return parse_header();  // pipelined: the next request is already here
  read_header_bytes();
}

// The head is read here rather than by Beast's read operation, which feeds the parser in a
// loop of its own and so leaves no place to count the head as a whole.
void Session::read_header_bytes() {
  auto on_read = [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->buffer_.commit(n);
    if (ec == asio::error::eof) {
      // What Beast's read reports: the end inside a request, or before one began.
      ec = self->parser_->got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
    }
    if (ec) return self->on_header(ec);
    self->parse_header();
  };
  stream_.async_read_some(buffer_.prepare(kReadChunk), std::move(on_read));
}

void Session::parse_header() {
  beast::error_code ec;
  size_t used = put_head(*parser_, buffer_.data(), srv_.opts().header_limit, head_bytes_, ec);
  buffer_.consume(used);
  if (ec == bhttp::error::need_more) return read_header_bytes();
  on_header(ec);
}

void Session::on_header(beast::error_code ec) {
  first_ = false;
  if (ec == bhttp::error::header_limit) {
    auto unconsumed = buffer_.data();
    return refuse(head_overflow(*parser_, {static_cast<const char*>(unconsumed.data()), unconsumed.size()},
                                srv_.opts().header_limit));
  }
  if (ec == bhttp::error::body_limit) return refuse(kPayloadTooLarge);
  if (ec) {
    if (ec != bhttp::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::operation_aborted &&
        ec != asio::error::connection_reset && ec != asio::error::eof) {
      // Malformed request line or headers.
      return refuse(kBadRequest);
    }
    return close();
  }
  busy_ = true;
  auto& msg = parser_->get();
  if (auto refusal = head_refusal(msg)) return refuse(*refusal);
  auto expect = msg.find(bhttp::field::expect);
  if (expect != msg.end() && !beast::iequals(expect->value(), "100-continue")) {
    return refuse(kExpectationFailed);
  }
  if (parser_->is_done()) return handle_request();
  if (expect != msg.end()) {
    stream_.expires_after(srv_.opts().write_timeout);
    asio::async_write(stream_, asio::buffer(kContinue, sizeof(kContinue) - 1),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->read_body();
                      });
    return;
  }
  read_body();
}

void Session::read_body() {
  stream_.expires_after(srv_.opts().body_timeout);
  bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->on_body(ec);
  });
}

void Session::on_body(beast::error_code ec) {
  if (ec == bhttp::error::body_limit) return refuse(kPayloadTooLarge);
  if (ec && malformed(ec)) return refuse(kBadRequest);
  if (ec) return close();
  handle_request();
}

void Session::refuse(Refusal refusal) {
  busy_ = true;
  keep_alive_ = false;
  refused_ = true;
  web::Response r;
  r.status = refusal.status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = refusal.reason;
  srv_.inflight()++;
  counted_ = true;
  write(std::move(r), false);
}

void Session::handle_request() {
  auto& msg = parser_->get();
  keep_alive_ = msg.keep_alive() && !srv_.stopping();
  version_ = msg.version();

  auto req = std::make_shared<web::Request>(to_request(msg));
  req->client_host = client_host_;
  req->root_path = srv_.opts().root_path;
  gone_ = std::make_shared<web::ClientGone>();
  req->client_gone = gone_;

  srv_.inflight()++;
  counted_ = true;
  bool head = req->method == "HEAD";
  auto respond = [self = shared_from_this(), head](web::Response res) {
    asio::post(self->stream_.get_executor(),
               [self, head, res = std::move(res)]() mutable { self->write(std::move(res), head); });
  };
  if (srv_.runs_inline(req->path)) {
    srv_.stack().serve(std::move(req), std::move(respond), [](std::function<void()> job) { job(); });
  } else {
    srv_.stack().serve(std::move(req), std::move(respond),
                       [this](std::function<void()> job) { srv_.pool().post(std::move(job)); });
  }
  // The answer is always posted to the loop, so it has not been written yet.
  stream_.expires_never();  // the watch waits as long as the handler takes
  watch();
}

void Session::write(web::Response r, bool head) {
  if (closed_) {  // the connection ended while the answer was on its way
    if (r.stream) r.stream->mark_client_gone();
    if (counted_) {
      counted_ = false;
      srv_.inflight()--;
    }
    return;
  }
  if (r.stream && !head) return write_stream(std::move(r));
  // A HEAD answer has no body: nobody will read what the producer writes.
  if (r.stream) r.stream->mark_client_gone();
  res_ = {};
  res_.version(version_);
  res_.result(static_cast<unsigned>(r.status));
  if (!r.content_type.empty()) res_.set(bhttp::field::content_type, r.content_type);
  for (const auto& [k, v] : r.headers) res_.insert(k, v);
  res_.body() = std::move(r.body);
  res_.keep_alive(keep_alive_ && !srv_.stopping());
  if (head) {
    // HEAD: the length of the body a GET would carry, and no body.
    res_.set(bhttp::field::content_length, std::to_string(res_.body().size()));
    res_.body().clear();
  } else if (r.status != 204 && r.status != 304 && !(r.status >= 100 && r.status < 200)) {
    res_.content_length(res_.body().size());
  }
  stream_.expires_after(srv_.opts().write_timeout);
  bhttp::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->on_write(ec);
  });
}

void Session::on_write(beast::error_code ec) {
  busy_ = false;
  if (counted_) {
    counted_ = false;
    srv_.inflight()--;
  }
  if (!ec && refused_) return linger();
  if (ec || !res_.keep_alive() || srv_.stopping()) return close();
  next_request();
}

void Session::next_request() {
  if (!reading_) return read_header();
  // The watch read may already hold the next request's first bytes; it is stopped, keeping them.
  resume_ = true;
  beast::error_code ec;
  stream_.socket().cancel(ec);
}

void Session::watch() {
  if (reading_ || closed_) return;
  if (!streaming_ && buffer_.size() >= kWatchBytes) return;
  reading_ = true;
  stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->reading_ = false;
    self->on_watch(ec, n);
  });
}

void Session::on_watch(beast::error_code ec, std::size_t n) {
  if (closed_) return;
  if (streaming_) {
    // What the client sends while its stream is written is dropped.
    if (!ec && !stream_done_) return watch();
    body_stream_->mark_client_gone();
    return finish_stream();
  }
  if (!ec) buffer_.commit(n);  // a pipelined request, kept for its turn
  if (std::exchange(resume_, false)) {
    if (ec && ec != asio::error::operation_aborted) return close();
    return read_header();
  }
  if (!ec) return watch();
  if (ec == asio::error::operation_aborted) return;
  // The client closed or reset its end. A handler that listens needs no answer any more; the
  // others still answer (the client may only have finished sending).
  if (gone_ && gone_->mark()) close();
}

void Session::write_stream(web::Response r) {
  body_stream_ = std::move(r.stream);
  keep_alive_ = false;
  stream_chunked_ = version_ >= 11;
  stream_head_ = std::make_unique<bhttp::response<bhttp::empty_body>>();
  auto& head = *stream_head_;
  head.version(version_);
  head.result(static_cast<unsigned>(r.status));
  if (!r.content_type.empty()) head.set(bhttp::field::content_type, r.content_type);
  for (const auto& [k, v] : r.headers) head.insert(k, v);
  head.keep_alive(false);
  if (stream_chunked_) head.chunked(true);
  stream_sr_ = std::make_unique<bhttp::response_serializer<bhttp::empty_body>>(head);
  stream_timer_.emplace(stream_.get_executor());
  stream_.expires_after(srv_.opts().write_timeout);
  bhttp::async_write_header(stream_, *stream_sr_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      self->body_stream_->mark_client_gone();
      return self->finish_stream();
    }
    // The stream's own timer limits each write from here on: a timeout of the socket would
    // also end the read that watches for the client leaving.
    self->stream_.expires_never();
    std::weak_ptr<Session> weak = self;
    // One pump waits on the loop at a time, however many pieces are written meanwhile.
    self->body_stream_->set_waker([weak, posted = self->stream_pump_posted_, ex = self->stream_.get_executor()] {
      if (posted->exchange(true)) return;
      asio::post(ex, [weak, posted] {
        posted->store(false);
        if (auto s = weak.lock()) s->pump();
      });
    });
    self->stream_write_ended_ = std::chrono::steady_clock::now();
    // A client that goes away ends the watch's read at once, whether or not a write is under
    // way; a read the handling began carries on as the stream's.
    self->streaming_ = true;
    self->buffer_.consume(self->buffer_.size());
    self->watch();
    self->pump();
  });
}

void Session::pump() {
  if (stream_writing_ || stream_done_) return;
  const auto now = std::chrono::steady_clock::now();
  bool last = false;
  std::string piece = body_stream_->take(last);
  if (piece.empty() && !last) {
    const auto idle = body_stream_->idle_every();
    if (idle.count() <= 0) return;
    if (now - stream_write_ended_ < idle) return schedule(stream_write_ended_ + idle);
    piece = body_stream_->idle_piece();
  }
  stream_out_.clear();
  if (stream_chunked_ && !piece.empty()) {
    char size[20];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    stream_out_.append(size, static_cast<size_t>(n)).append(piece).append("\r\n");
  } else {
    stream_out_ = std::move(piece);
  }
  if (last && stream_chunked_) stream_out_ += "0\r\n\r\n";
  stream_writing_ = true;
  stream_write_started_ = now;
  schedule(now + srv_.opts().write_timeout);
  asio::async_write(stream_, asio::buffer(stream_out_),
                    [self = shared_from_this(), last](beast::error_code ec, std::size_t) {
                      self->stream_writing_ = false;
                      self->stream_write_ended_ = std::chrono::steady_clock::now();
                      if (ec) self->body_stream_->mark_client_gone();
                      if (ec || last) return self->finish_stream();
                      self->pump();
                    });
}

void Session::schedule(std::chrono::steady_clock::time_point due) {
  if (stream_done_ || due >= stream_timer_at_) return;
  stream_timer_at_ = due;
  const unsigned gen = ++stream_timer_gen_;
  stream_timer_->expires_at(due);
  stream_timer_->async_wait([self = shared_from_this(), gen](beast::error_code ec) {
    if (ec || gen != self->stream_timer_gen_ || self->stream_done_) return;
    self->stream_timer_at_ = std::chrono::steady_clock::time_point::max();
    self->on_stream_timer();
  });
}

// Whatever is due: a write stuck past its limit closes the connection (the write then fails
// and ends the stream); otherwise the pump writes what waits, or the keep-alive.
void Session::on_stream_timer() {
  if (stream_writing_) {
    const auto limit = stream_write_started_ + srv_.opts().write_timeout;
    if (std::chrono::steady_clock::now() >= limit) return close();
    return schedule(limit);
  }
  pump();
}

void Session::finish_stream() {
  if (stream_done_) return;
  stream_done_ = true;
  body_stream_->set_waker(nullptr);
  ++stream_timer_gen_;
  if (stream_timer_) stream_timer_->cancel();
  busy_ = false;
  if (counted_) {
    counted_ = false;
    srv_.inflight()--;
  }
  close();
}

// Half-close after a refusal, then read and drop what the client still sends until it closes
// (bounded in time and bytes), so that the refusal reaches it before the connection ends.
void Session::linger() {
  if (!lingering_) {
    lingering_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    stream_.expires_after(kLingerTime);
  }
  buffer_.consume(buffer_.size());
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ >= kLingerBytes) return self->close();
                            self->buffer_.commit(n);
                            self->linger();
                          });
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.socket().close(ec);
  srv_.forget(this);
}

}  // namespace

int serve(web::Routes routes, const ServerOptions& opts) {
  // Never destroyed: a handler still running at exit holds its session, whose socket must not
  // outlive the loop; the process ends right after this returns.
  auto srv = std::make_unique<Server>(std::move(routes), opts);
  if (opts.on_startup) opts.on_startup();
  srv->listen();
  srv->run();
  if (opts.on_shutdown) opts.on_shutdown();
  (void)srv.release();
  return 0;
}

}  // namespace sg::http
