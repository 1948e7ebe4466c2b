// The /web mount: files of one folder served in HTML mode (a folder answers its index.html),
// never anything outside that folder.
#pragma once
#include <string>
#include <string_view>

#include "core/web.h"

namespace sg::http {

// A handler for GET and HEAD below `mount` serving the files of `dir`. Paths with ".."
// segments, NUL bytes, or that resolve (through symbolic links) outside `dir` answer 404.
web::Handler static_files(const std::string& dir, std::string mount);

// Content type for a file name ("text/html; charset=utf-8" for "index.html").
std::string content_type_for(std::string_view file_name);

}  // namespace sg::http
