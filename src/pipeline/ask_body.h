// The body of POST /ask, validated: `user` (a string of at most kMaxUserChars code points,
// default "anon"), `question` (a required string of at most `max_question_chars` code points),
// `hint` (an object or null) and `conversation_id` (a conversation id or null; when absent or
// null, the header X-Conversation-Id names the conversation instead).
// Stateless; safe from any thread.
#pragma once
#include <cstddef>
#include <string>

#include "core/web.h"
#include "util/json.h"

namespace sg {

constexpr size_t kMaxUserChars = 256;
constexpr size_t kMinConversationIdChars = 16;
constexpr size_t kMaxConversationIdChars = 128;
constexpr const char* kConversationHeader = "x-conversation-id";

struct AskBody {
  Json user;
  std::string question;
  std::string conversation_id;  // empty: the ask names no conversation
};

// Whether `id` is 16-128 characters of A-Z, a-z, 0-9, '-' or '_'.
bool valid_conversation_id(std::string_view id);

// Throws web::HttpError 422 listing every problem of the body, and of the caller token when a
// header or cookie gives it (longer than kMaxUserChars, or holding a NUL, like the body's
// `user`; its `loc` names the header or cookie). A NUL in `user` or `question` is refused too.
AskBody read_ask_body(const web::Request& req, long long max_question_chars);

// A body holding only `question`, under the same rules and 422 shapes as the ask's.
std::string read_question_body(const web::Request& req, long long max_question_chars);

}  // namespace sg
