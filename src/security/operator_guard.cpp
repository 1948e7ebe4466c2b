/*
 * Enforces the operator token on guarded routes and warns at start-up when those routes are
 * exposed. The constructor keeps only a SHA-256 digest of a non-empty token. check parses the
 * Authorization header and compares digests, and every refusal goes through refuse, which logs,
 * counts and builds the 401. operator_guard builds one guard from settings on first use, and
 * require_operator forwards to it.
 */
#include "security/operator_guard.h"

#include <openssl/crypto.h>

#include <cctype>

#include "core/event_log.h"
#include "observe/metrics.h"
#include "security/client_address.h"
#include "util/crypto.h"
#include "util/text.h"

namespace sg::security {

const char* const kTokenRequired = "Operator token required";
const char* const kSetTokenFirst = "Set OPERATOR_TOKEN to use this route";
const char* const kAuthFailEvent = "security.auth_fail";

namespace {

constexpr const char* kAuthorization = "authorization";
constexpr const char* kScheme = "bearer";
constexpr const char* kChallenge = "Bearer";
constexpr const char* kLogger = "security";
constexpr const char* kOpenRoutes = "operator routes are open";
constexpr const char* kSecurityWarnEvent = "security.warn";
constexpr const char* kConfigWarnEvent = "config.warn";
constexpr const char* kEmptyToken = "OPERATOR_TOKEN is empty and counts as unset";

// Why a token was refused; the event's `reason` and the counter's label.
constexpr const char* kMissing = "missing";    // no Authorization header
constexpr const char* kBadScheme = "scheme";   // not "Bearer <token>"
constexpr const char* kEmpty = "empty";        // "Bearer" with nothing after it
constexpr const char* kMismatch = "mismatch";  // a token, not the one configured

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Only the route and reason reach the event and the counter labels; the presented token never
// does.
web::Response refuse(std::string_view route, const char* reason) {
  jlog(kAuthFailEvent, Json{{"route", route}, {"reason", reason}});
  metrics::auth_failures_total().labels({std::string(route), reason}).inc();
  web::Response r = web::detail_response(401, kTokenRequired);
  r.headers.emplace_back("WWW-Authenticate", kChallenge);
  return r;
}

}  // namespace

// An empty token leaves configured_ false and digest_ empty, the same as no token.
OperatorGuard::OperatorGuard(const std::optional<std::string>& token)
    : configured_(token && !token->empty()), digest_(configured_ ? sha256_hex(*token) : std::string()) {}

std::optional<web::Response> OperatorGuard::check(const web::Request& req, std::string_view route,
                                                  Access access) const {
  if (!configured_) {
    // Without a token, Open routes pass and Closed routes get 403; nothing is logged or counted on
    // this path.
    if (access == Access::Open) return std::nullopt;
    return web::detail_response(403, kSetTokenFirst);
  }
  const auto header = req.header(kAuthorization);
  if (!header) return refuse(route, kMissing);
  // "Bearer" in any letter case, then blanks, then the token.
  const std::string_view value = trim_blanks(*header);
  // The scheme is the text before the first blank, compared ignoring case: "bearer  abc" yields
  // token "abc", "Bearer" alone yields an empty token, and "Basic abc" fails as a bad scheme.
  const size_t blank = value.find_first_of(" \t");
  if (!equals_ignoring_case(value.substr(0, blank), kScheme)) return refuse(route, kBadScheme);
  const std::string_view token = blank == std::string_view::npos ? std::string_view() : trim_blanks(value.substr(blank));
  if (token.empty()) return refuse(route, kEmpty);
  // Fixed-length digests: the time taken tells neither the token's length nor a matching prefix.
  const std::string given = sha256_hex(token);
  // Both sides are 64-hex-digit SHA-256 digests, so digest_.size() covers every byte of each.
  if (CRYPTO_memcmp(given.data(), digest_.data(), digest_.size()) != 0) return refuse(route, kMismatch);
  return std::nullopt;
}

const OperatorGuard& operator_guard() {
  // A function-local static, so the guard is built once, from the settings read at the first call.
  static const OperatorGuard guard(settings().OPERATOR_TOKEN);
  return guard;
}

std::optional<web::Response> require_operator(const web::Request& req, std::string_view route, Access access) {
  return operator_guard().check(req, route, access);
}

bool loopback_host(std::string_view host) {
  if (text::ascii_lower(host) == "localhost") return true;
  auto a = IpAddress::parse(host);
  return a && a->loopback();
}

void announce(const CoreSettings& s) {
  if (s.OPERATOR_TOKEN && s.OPERATOR_TOKEN->empty()) {
    diag(kLogger, Level::Warning, kEmptyToken);
    jlog(kConfigWarnEvent, Json{{"setting", "OPERATOR_TOKEN"}, {"message", kEmptyToken}});
  }
  // An empty token raises both notes when HOST is not loopback, because it counts as unset here
  // too.
  const bool token = s.OPERATOR_TOKEN && !s.OPERATOR_TOKEN->empty();
  if (!token && !loopback_host(s.HOST)) {
    // Appended in place: g++ 12 warns falsely (-Warray-bounds) on the chained operator+.
    std::string line = kOpenRoutes;
    line += ": HOST is ";
    line += s.HOST;
    line += " and OPERATOR_TOKEN is not set, so anyone who can reach it may forget or link travelers "
            "and start re-indexes";
    diag(kLogger, Level::Warning, line);
    jlog(kSecurityWarnEvent, Json{{"message", kOpenRoutes}, {"host", s.HOST}});
  }
}

}  // namespace sg::security
