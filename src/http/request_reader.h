// Turns a parsed HTTP/1.1 message into the HTTP-agnostic request the stack sees: path and
// query percent-decoded (absolute-form targets routed by their path, their authority taking the
// place of the Host header), header names lower-cased. Stateless; safe from any thread.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/web.h"

namespace sg::http {

using RawRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Moves the message's body into the request.
web::Request to_request(RawRequest& msg);

// One complete request from raw bytes, through the same parser and limits as a connection;
// nullopt when the bytes are malformed, over a limit or incomplete.
std::optional<web::Request> read_request(std::string_view raw, size_t body_limit, size_t header_limit);

}  // namespace sg::http
