#include "pipeline/ask_stream.h"

#include <utility>  // before Asio, which uses std::exchange without including it

#include <boost/asio/co_spawn.hpp>

#include "net/loop.h"
#include "security/ask_limiter.h"

namespace sg {

namespace {

constexpr const char* kKeepAlive = ": keep-alive\n\n";

std::string event_text(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  out.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
  return out;
}

std::string event(std::string_view name, const Json& data) { return event_text(name, json::dump_compact(data)); }

// The error event of an ask that failed after its stream began: the status and detail the
// plain route would have answered.
std::string error_event(std::exception_ptr e) {
  web::Response r = web::error_response(e);
  Json detail = r.body;
  if (auto parsed = json::parse(r.body); parsed && parsed->is_object() && parsed->contains("detail"))
    detail = (*parsed)["detail"];
  return event("error", Json{{"status", r.status}, {"detail", detail}});
}

}  // namespace

void ask_stream_route(const web::Request& req, web::Respond respond, AskParts& parts) {
  if (auto refused = security::limit_ask(req)) {
    respond(std::move(*refused));
    return;
  }
  AskBody body;
  try {
    body = read_ask_body(req, parts.settings.MAX_QUESTION_CHARS);
  } catch (...) {
    respond(web::error_response(std::current_exception()));
    return;
  }
  auto stream = std::make_shared<web::BodyStream>(kKeepAlive, kStreamKeepAlive);
  auto sink = std::make_shared<AskSink>();
  sink->cancel = std::make_shared<net::Cancel>();
  sink->meta = [stream](const Json& meta) { stream->write(event("meta", meta)); };
  // A delta is built without a JSON value: there may be hundreds per answer.
  sink->delta = [stream](std::string_view text) {
    std::string data = "{\"text\":";
    json::append_string(data, text);
    data += '}';
    stream->write(event_text("delta", data));
  };
  // Runs on the server's loop, which is the request loop the ask and its model call run on.
  stream->on_client_gone([cancel = sink->cancel] { cancel->cancel(); });

  web::Response head;
  head.content_type = "text/event-stream";
  head.headers = {{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
  head.stream = stream;
  respond(std::move(head));

  boost::asio::co_spawn(net::request_loop(),
                        run_ask(std::make_shared<const web::Request>(req), std::move(body), parts, sink.get()),
                        [stream, sink](std::exception_ptr e, web::Response r) {
                          if (!sink->cancel->cancelled())
                            stream->write(e ? error_event(e) : event_text("done", r.body));
                          stream->close();
                        });
}

}  // namespace sg
