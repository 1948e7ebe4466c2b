#include <utility>  // before Asio, which forgets it in 1.74

#include "http/request_reader.h"
#include "http/request_target.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

namespace sg::http {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

web::Request to_request(RawRequest& msg) {
  web::Request req;
  req.method = std::string(msg.method_string());
  RequestTarget target = parse_target(std::string_view(msg.target().data(), msg.target().size()));
  req.path = std::move(target.path);
  req.query = std::move(target.query);
  req.headers.reserve(16);
  for (const auto& f : msg) {
    std::string name = lower_ascii(std::string_view(f.name_string().data(), f.name_string().size()));
    // An absolute-form target names the host; a Host header beside it does not count.
    if (target.authority && name == "host") continue;
    req.headers.emplace_back(std::move(name), std::string(f.value().data(), f.value().size()));
  }
  if (target.authority) req.headers.emplace_back("host", *target.authority);
  req.body = std::move(msg.body());
  return req;
}

std::optional<web::Request> read_request(std::string_view raw, size_t body_limit, size_t header_limit) {
  namespace bhttp = boost::beast::http;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.body_limit(body_limit);
  parser.header_limit(static_cast<std::uint32_t>(header_limit));
  parser.eager(true);
  size_t used = 0;
  while (!parser.is_done()) {
    boost::beast::error_code ec;
    size_t n = parser.put(boost::asio::buffer(raw.data() + used, raw.size() - used), ec);
    if (ec) return std::nullopt;  // need_more included: the bytes end mid-request
    if (n == 0) return std::nullopt;
    used += n;
  }
  return to_request(parser.get());
}

}  // namespace sg::http
