// The operator token: the check that routes which change records or start work call first.
// With OPERATOR_TOKEN set, such a route needs "Authorization: Bearer <token>" and otherwise
// answers 401 {"detail": "Operator token required"} with "WWW-Authenticate: Bearer". Without
// a token, the routes of the original route table stay open, while routes added since that
// change or reveal records answer 403 until an operator sets one.
//
// Immutable after construction: any thread may call check(). Only a digest of the token is
// kept, and it is compared in constant time.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "core/web.h"

namespace sg::security {

extern const char* const kTokenRequired;   // "Operator token required"
extern const char* const kSetTokenFirst;   // "Set OPERATOR_TOKEN to use this route"
extern const char* const kAuthFailEvent;   // "security.auth_fail"

// Which rule a route follows while no token is configured.
enum class Access {
  Open,    // a route of the original table: open without a token
  Closed,  // a route added since that changes or reveals records: 403 without a token
};

class OperatorGuard {
 public:
  // An absent or empty token counts as no token.
  explicit OperatorGuard(const std::optional<std::string>& token);

  bool configured() const { return configured_; }

  // Nothing when the request may go on; otherwise the response that refuses it. A refused
  // token logs security.auth_fail {route, reason} and counts sgl_auth_failures_total; the
  // token presented is never logged. `route` names the route in those traces.
  std::optional<web::Response> check(const web::Request& req, std::string_view route,
                                     Access access = Access::Open) const;

 private:
  bool configured_;
  std::string digest_;
};

// The process-wide guard, built from settings() on first use.
const OperatorGuard& operator_guard();

// operator_guard().check(...): the call a guarded handler makes first.
std::optional<web::Response> require_operator(const web::Request& req, std::string_view route,
                                              Access access = Access::Open);

// Whether HOST names this machine only (127.0.0.0/8, ::1, localhost).
bool loopback_host(std::string_view host);

// Start-up notes: config.warn for an OPERATOR_TOKEN set to the empty text, and security.warn
// "operator routes are open" when no token is set and HOST is not a loopback address. Each is
// also one line on standard error.
void announce(const CoreSettings& s);

}  // namespace sg::security
