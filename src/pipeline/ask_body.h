// The body of POST /ask, validated: `user` (a string of at most kMaxUserChars code points,
// default "anon"), `question` (a required string of at most `max_question_chars` code points)
// and `hint` (an object or null).
// Stateless; safe from any thread.
#pragma once
#include <cstddef>
#include <string>

#include "core/web.h"
#include "util/json.h"

namespace sg {

constexpr size_t kMaxUserChars = 256;

struct AskBody {
  Json user;
  std::string question;
};

// Throws web::HttpError 422 listing every problem of the body.
AskBody read_ask_body(const web::Request& req, long long max_question_chars);

}  // namespace sg
