#include "pipeline/ask_body.h"

#include "pipeline/caller.h"
#include "util/text.h"

namespace sg {

namespace {

constexpr const char* kNulMsg = " must not contain NUL characters";
constexpr const char* kConversationIdMsg =
    "conversation_id must be 16-128 characters of A-Z, a-z, 0-9, '-' or '_'";

// Stored as text in several records of every ask; PostgreSQL's text cannot hold a NUL, so it
// is refused on both back ends alike.
void refuse_nul(Json& extra, const Json& loc, std::string_view field, const std::optional<std::string>& value) {
  if (!value || value->find('\0') == std::string::npos) return;
  extra.push_back(web::validation_entry(loc, std::string(field) + kNulMsg, "value_error"));
}

bool id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A NUL, or more than `max_chars` code points: every later stage works in proportion to the
// question, so its length is bounded first.
void check_question(Json& extra, const std::optional<std::string>& question, long long max_chars) {
  refuse_nul(extra, Json::array({"body", "question"}), "question", question);
  if (question && text::length(*question) > static_cast<size_t>(max_chars))
    extra.push_back(web::validation_entry(
        Json::array({"body", "question"}), "question must be at most " + std::to_string(max_chars) + " characters",
        "value_error"));
}

}  // namespace

bool valid_conversation_id(std::string_view id) {
  if (id.size() < kMinConversationIdChars || id.size() > kMaxConversationIdChars) return false;
  for (char c : id)
    if (!id_char(c)) return false;
  return true;
}

AskBody read_ask_body(const web::Request& req, long long max_question_chars) {
  web::BodyReader body(req);
  auto user = body.str("user", std::string("anon"));
  auto question = body.str("question");
  // Looked at in place: the body may be large and is never copied.
  const auto found = body.body().find("hint");
  const bool bad_hint = found != body.body().end() && !found->is_null() && !found->is_object();
  Json extra = Json::array();
  // The conversation: the body's id, else the header's. Both are secrets of the caller's.
  std::string conversation_id;
  const auto named = body.body().find("conversation_id");
  if (named != body.body().end() && !named->is_null()) {
    if (named->is_string() && valid_conversation_id(named->get_ref<const std::string&>()))
      conversation_id = named->get<std::string>();
    else
      extra.push_back(web::validation_entry(Json::array({"body", "conversation_id"}), kConversationIdMsg,
                                            "value_error"));
  } else if (auto header = req.header(kConversationHeader)) {
    if (valid_conversation_id(*header))
      conversation_id = std::move(*header);
    else
      extra.push_back(web::validation_entry(Json::array({"header", kConversationHeader}), kConversationIdMsg,
                                            "value_error"));
  }
  // The caller token is stored in several records of every ask: a long one multiplies on disk.
  if (user && text::length(*user) > kMaxUserChars)
    extra.push_back(web::validation_entry(
        Json::array({"body", "user"}),
        "user must be at most " + std::to_string(kMaxUserChars) + " characters", "value_error"));
  // The same bound wherever the token comes from; the body's own user was measured above.
  const Json user_field = user ? Json(*user) : Json("anon");
  if (auto origin = caller::token_origin(user_field, req); origin && origin->where != std::string_view("body")) {
    const Json loc = Json::array({origin->where, origin->name});
    if (text::length(origin->token) > kMaxUserChars)
      extra.push_back(web::validation_entry(
          loc, origin->name + " must be at most " + std::to_string(kMaxUserChars) + " characters", "value_error"));
    refuse_nul(extra, loc, origin->name, origin->token);
  }
  refuse_nul(extra, Json::array({"body", "user"}), "user", user);
  check_question(extra, question, max_question_chars);
  if (bad_hint)
    extra.push_back(web::validation_entry(Json::array({"body", "hint"}),
                                          "Input should be a valid dictionary", "dict_type"));
  try {
    body.finish();
  } catch (web::HttpError& e) {
    for (auto& x : extra) e.detail.push_back(x);
    throw;
  }
  if (!extra.empty()) throw web::HttpError(422, extra);
  return {user ? Json(*user) : Json("anon"), question.value_or(""), std::move(conversation_id)};
}

std::string read_question_body(const web::Request& req, long long max_question_chars) {
  web::BodyReader body(req);
  auto question = body.str("question");
  Json extra = Json::array();
  check_question(extra, question, max_question_chars);
  try {
    body.finish();
  } catch (web::HttpError& e) {
    for (auto& x : extra) e.detail.push_back(x);
    throw;
  }
  if (!extra.empty()) throw web::HttpError(422, extra);
  return question.value_or("");
}

}  // namespace sg
