#include <utility>  // before Asio, which forgets it in 1.74

#include "http/request_reader.h"
#include "http/request_target.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <limits>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace sg::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// No Transfer-Encoding, or exactly "chunked" without a Content-Length: anything else could be
// read differently by a proxy in front.
bool framing_ok(const RawRequest& msg) {
  auto [first, last] = msg.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return true;
  size_t codings = 0;
  bool chunked = false;
  for (auto f = first; f != last; ++f) {
    for (auto coding : bhttp::token_list(f->value())) {
      ++codings;
      chunked = beast::iequals(coding, "chunked");
    }
  }
  return codings == 1 && chunked && msg.find(bhttp::field::content_length) == msg.end();
}

}  // namespace

size_t put_head(RequestParser& parser, boost::asio::const_buffer input, size_t limit, size_t& head_bytes,
                beast::error_code& ec) {
  assert(!parser.eager() && !parser.is_header_done());
  // Beast still bounds the bytes one call scans.
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(limit, std::numeric_limits<std::uint32_t>::max())));
  size_t used = parser.put(input, ec);
  head_bytes += used;
  if (ec == bhttp::error::need_more) {
    // The head needs at least one byte beyond what has arrived.
    if (head_bytes + (input.size() - used) >= limit) ec = bhttp::error::header_limit;
  } else if (!ec && head_bytes > limit) {
    ec = bhttp::error::header_limit;
  }
  return used;
}

Refusal head_overflow(const RequestParser& parser, std::string_view unconsumed, size_t limit) {
  // The request line is parsed in one piece: until it ends, the target stays empty and the
  // line is still the start of the unconsumed input.
  if (!parser.get().target().empty()) return kHeaderFieldsTooLarge;
  return unconsumed.substr(0, limit).find(' ') == std::string_view::npos ? kBadRequest : kUriTooLong;
}

std::optional<Refusal> head_refusal(const RawRequest& msg) {
  if (!framing_ok(msg)) return kBadRequest;
  // Two Host fields could name one host to the host check and another to a handler.
  size_t hosts = msg.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return kBadRequest;
  return std::nullopt;
}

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
  RequestParser parser;
  parser.body_limit(body_limit);
  beast::error_code ec;
  size_t head_bytes = 0;
  // All the bytes are at hand, so one call reads the whole head.
  size_t used = put_head(parser, boost::asio::buffer(raw.data(), raw.size()), header_limit, head_bytes, ec);
  if (ec) return std::nullopt;  // need_more included: the bytes end inside the head
  if (head_refusal(parser.get())) return std::nullopt;
  parser.eager(true);
  while (!parser.is_done()) {
    size_t n = parser.put(boost::asio::buffer(raw.data() + used, raw.size() - used), ec);
    if (ec) return std::nullopt;  // need_more included: the bytes end mid-request
    if (n == 0) return std::nullopt;
    used += n;
  }
  return to_request(parser.get());
}

}  // namespace sg::http
