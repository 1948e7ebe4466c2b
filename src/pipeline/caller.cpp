/*
 * Finds who is asking: token_origin returns the first non-empty caller token from the body's
 * `user` field, then the listed headers in order, then the listed cookies, and says where it came
 * from. infer_user_token falls back to a salted hash of the client's address and user agent when
 * none is given.
 */
#include "pipeline/caller.h"

#include "util/crypto.h"
#include "util/text.h"

namespace sg::caller {
namespace {

// Compared after lowercasing, so "Guest" also counts; such a body user falls through to the
// headers and cookies.
constexpr const char* kAnonymous[] = {"anon", "anonymous", "guest"};
constexpr const char* kHeaders[] = {"x-uid",          "x-user",           "x-client-id",
                                    "x-session-id",   "x-telegram-user-id", "x-forwarded-user",
                                    "x-ms-client-principal-id"};
constexpr const char* kCookies[] = {"sgl_uid", "uid", "sid", "sgl_sid"};
constexpr const char* kBody = "body";
constexpr const char* kHeader = "header";
constexpr const char* kCookie = "cookie";
constexpr const char* kUserField = "user";

bool is_anonymous(std::string_view name) {
  std::string low = text::lower(name);
  for (const char* a : kAnonymous)
    if (low == a) return true;
  return false;
}

}  // namespace

// Empty items are skipped, so {"", "curl"} hashes "salt|curl"; the result is "fp:" plus the first
// 24 hex digits of the digest.
std::string hash_uid(const std::vector<std::string>& items, std::string_view salt) {
  std::string joined;
  for (const auto& item : items) {
    if (item.empty()) continue;
    if (!joined.empty()) joined += '|';
    joined += item;
  }
  std::string input(salt);
  input += '|';
  input += joined;
  return "fp:" + sha256_hex(input).substr(0, 24);
}

std::optional<TokenOrigin> token_origin(const Json& user_field, const web::Request& req) {
  if (user_field.is_string()) {
    std::string user(text::trim(user_field.get_ref<const std::string&>()));
    if (!user.empty() && !is_anonymous(user)) return TokenOrigin{kBody, kUserField, std::move(user)};
  }
  // Array order is priority: the first header whose trimmed value is non-empty wins, and the
  // cookies are looked at only if none does.
  for (const char* h : kHeaders) {
    if (auto v = req.header(h)) {
      std::string_view t = text::trim(*v);
      if (!t.empty()) return TokenOrigin{kHeader, h, std::string(t)};
    }
  }
  for (const char* c : kCookies) {
    if (auto v = req.cookie(c)) {
      std::string_view t = text::trim(*v);
      if (!t.empty()) return TokenOrigin{kCookie, c, std::string(t)};
    }
  }
  return std::nullopt;
}

std::string infer_user_token(const Json& user_field, const web::Request& req, std::string_view salt) {
  if (auto origin = token_origin(user_field, req)) return std::move(origin->token);
  std::string addr;
  if (auto fwd = req.header("x-forwarded-for"); fwd && !fwd->empty()) addr = *fwd;
  else addr = req.client_host;
  addr = std::string(text::trim(addr.substr(0, addr.find(','))));
  std::string agent = req.header("user-agent").value_or("");
  return hash_uid({addr, agent}, salt);
}

}  // namespace sg::caller
