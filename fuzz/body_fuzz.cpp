// Request body validation of the JSON routes on any bytes: /ask, /api/ask and the memory
// routes' field readers either accept the body or answer 422 with a JSON detail list; nothing
// else escapes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "channels/api_routes.h"
#include "core/web.h"
#include "pipeline/ask_body.h"
#include "util/json.h"
#include "util/text.h"

namespace {

// Small, so that short inputs reach the length refusal too.
constexpr long long kQuestionLimit = 64;

void check_refusal(const sg::web::HttpError& e) {
  if (e.status != 422 || !e.detail.is_array() || e.detail.empty()) std::abort();
  (void)sg::json::dump_compact(e.detail);  // the answer must be writable
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sg::web::Request req;
  req.method = "POST";
  req.body.assign(reinterpret_cast<const char*>(data), size);
  try {
    sg::AskBody body = sg::read_ask_body(req, kQuestionLimit);
    if (!body.user.is_string()) std::abort();
    if (sg::text::length(body.question) > static_cast<size_t>(kQuestionLimit)) std::abort();
    // The records keep both as text, which cannot hold a NUL on every back end.
    if (body.question.find('\0') != std::string::npos) std::abort();
    if (body.user.get_ref<const std::string&>().find('\0') != std::string::npos) std::abort();
  } catch (const sg::web::HttpError& e) {
    check_refusal(e);
  }
  try {  // /api/ask: the check before the key, then the same reader as /ask
    sg::channels::refuse_unreadable_body(req);
    (void)sg::read_ask_body(req, kQuestionLimit);
  } catch (const sg::web::HttpError& e) {
    check_refusal(e);
  }
  try {  // /memory/link
    sg::web::BodyReader body(req);
    auto current = body.str("current");
    auto link = body.str("link");
    body.finish();
    if (!current || !link) std::abort();
  } catch (const sg::web::HttpError& e) {
    check_refusal(e);
  }
  try {  // /memory/forget
    sg::web::BodyReader body(req);
    auto user = body.str("user");
    (void)body.boolean("hard", false);
    body.finish();
    if (!user) std::abort();
  } catch (const sg::web::HttpError& e) {
    check_refusal(e);
  }
  return 0;
}
