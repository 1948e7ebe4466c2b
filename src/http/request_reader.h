// Reads HTTP/1.1 requests for the server: the head of a request through Beast's parser, held
// as a whole to one size limit; the rules a complete head must meet before it is routed
// (message framing, Host); and the HTTP-agnostic request the stack sees, with path and query
// percent-decoded (absolute-form targets routed by their path, their authority taking the
// place of the Host header) and header names lower-cased. Stateless; safe from any thread.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/web.h"

namespace sg::http {

using RawRequest = boost::beast::http::request<boost::beast::http::string_body>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A request the server answers itself, with its reason phrase as a plain-text body.
struct Refusal {
  int status;
  const char* reason;
};

inline constexpr Refusal kBadRequest{400, "Bad Request"};
inline constexpr Refusal kPayloadTooLarge{413, "Request Entity Too Large"};
inline constexpr Refusal kUriTooLong{414, "URI Too Long"};
inline constexpr Refusal kExpectationFailed{417, "Expectation Failed"};
inline constexpr Refusal kHeaderFieldsTooLarge{431, "Request Header Fields Too Large"};

// Feeds `input`, the bytes the parser has not consumed yet, to a parser still reading a head,
// and holds the whole head, request line included, to `limit` bytes. Beast alone measures
// only the unconsumed bytes of one call and drops the fields it has parsed, so a head that
// arrives in small reads would never reach its limit. `head_bytes` carries the count from one
// call to the next (0 for a new request). Returns the bytes consumed; `ec` is need_more while
// the head is incomplete and can still fit, header_limit once it cannot (or is complete but
// over), or another parse error.
// REQUIRES: !parser.eager() (a call stops where the head ends), !parser.is_header_done().
size_t put_head(RequestParser& parser, boost::asio::const_buffer input, size_t limit, size_t& head_bytes,
                boost::beast::error_code& ec);

// The refusal of a head that put_head found over `limit`, given the input still unconsumed:
// 414 when the request line had not ended (the target overflowed), 431 once it had (the
// header fields did), 400 when not even the method had ended.
Refusal head_overflow(const RequestParser& parser, std::string_view unconsumed, size_t limit);

// What a complete head must meet before it is routed: framing a proxy in front could not read
// differently (no Transfer-Encoding, or exactly "chunked" without a Content-Length), at most
// one Host field, and a Host field in every HTTP/1.1 request. nullopt: route it.
std::optional<Refusal> head_refusal(const RawRequest& msg);

// Moves the message's body into the request.
web::Request to_request(RawRequest& msg);

// One complete request from raw bytes, through the same parser, limits and head rules as a
// connection; nullopt when the bytes are malformed, over a limit, refused or incomplete.
std::optional<web::Request> read_request(std::string_view raw, size_t body_limit, size_t header_limit);

}  // namespace sg::http
