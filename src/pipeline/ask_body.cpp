#include "pipeline/ask_body.h"

namespace sg {

AskBody read_ask_body(const web::Request& req) {
  web::BodyReader body(req);
  auto user = body.str("user", std::string("anon"));
  auto question = body.str("question");
  Json hint = body.any("hint");
  Json extra = Json::array();
  if (!hint.is_null() && !hint.is_object())
    extra.push_back(web::validation_entry(Json::array({"body", "hint"}),
                                          "Input should be a valid dictionary", "dict_type"));
  try {
    body.finish();
  } catch (web::HttpError& e) {
    for (auto& x : extra) e.detail.push_back(x);
    throw;
  }
  if (!extra.empty()) throw web::HttpError(422, extra);
  return {user ? Json(*user) : Json("anon"), question.value_or("")};
}

}  // namespace sg
