// The request target of an HTTP/1.1 request line, split into what the routes see. Pure
// functions; safe from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/web.h"

namespace sg::http {

struct RequestTarget {
  std::string path;                      // percent-decoded, without the query
  web::Pairs query;                      // decoded, in order
  std::optional<std::string> authority;  // host[:port] of an absolute-form target
};

// Origin form ("/a?b=c") or absolute form ("http://host/a?b=c", routed by its path).
RequestTarget parse_target(std::string_view target);

// Percent-decoding; with plus_as_space also "+" -> " " (query strings).
std::string url_decode(std::string_view s, bool plus_as_space);

}  // namespace sg::http
