// Caller identification: the token an ask is attributed to, from the body's user name, an
// identifying header or cookie, or a salted fingerprint of the client's address and browser.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/web.h"

namespace sg::caller {

// The first rule that yields a value wins: body user (unless anonymous), headers, cookies,
// fingerprint. Never throws.
std::string infer_user_token(const Json& user_field, const web::Request& req, std::string_view salt);

// Where the caller token comes from when it is not a fingerprint: `where` is "body" (name
// "user"), "header" or "cookie", with the header's or cookie's name, and the token (trimmed).
struct TokenOrigin {
  const char* where;
  std::string name;
  std::string token;
};
std::optional<TokenOrigin> token_origin(const Json& user_field, const web::Request& req);

// "fp:" + the first 24 hex digits of SHA-256(salt + "|" + non-empty items joined by "|").
std::string hash_uid(const std::vector<std::string>& items, std::string_view salt);

}  // namespace sg::caller
