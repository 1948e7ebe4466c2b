// The per-client limit on asks, so that one caller cannot spend the model's budget: each
// client may ask `per_min` times in any minute, in a burst or spread out. Beyond that an ask
// answers 429 {"detail": "Too many questions; try again in N s"} with "Retry-After: N".
//
// Each client costs one time stamp: the moment its budget would be whole again, which moves
// 60/per_min seconds on with every admitted ask (a generic cell rate). Clients are kept in
// order of their last request beside a hash index; past `max_clients` the least recently seen
// is dropped, which forgets nothing that matters once its minute has passed. Every call is
// O(1). Thread-safe: one lock makes each check-and-record atomic.
#pragma once
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/settings.h"
#include "core/web.h"
#include "security/client_address.h"

namespace sg::security {

extern const char* const kInternalAskHeader;  // "x-stillglass-internal"

class AskLimiter {
 public:
  using Clock = std::function<double()>;  // seconds, monotonic

  // `per_min` 0 admits everything.
  AskLimiter(long long per_min, size_t max_clients, Clock now = steady_seconds);
  AskLimiter(const AskLimiter&) = delete;
  AskLimiter& operator=(const AskLimiter&) = delete;

  bool enabled() const { return per_min_ > 0; }

  // Records an ask of `client`: 0 when admitted, else the whole seconds (at least 1) until
  // it would be.
  long long admit(std::string_view client);

  size_t clients() const;

  static double steady_seconds();

 private:
  struct Client {
    std::string key;
    double full_at;  // when this client's budget is whole again
  };
  using Order = std::list<Client>;

  const long long per_min_;
  const double interval_;  // seconds one ask uses of the budget
  const size_t max_clients_;
  const Clock now_;
  mutable std::mutex mu_;
  Order order_;  // least recently seen first; the index's keys view each entry's `key`
  std::unordered_map<std::string_view, Order::iterator> index_;
};

// The limit of this process, built on first use from settings() (ASK_RATE_PER_MIN,
// ASK_RATE_CLIENTS, TRUSTED_PROXIES); throws StartError for a TRUSTED_PROXIES item that is no
// address.
struct AskGate {
  AskLimiter limiter;
  TrustedProxies trusted;
  std::string internal_secret;  // random, made at start; exempts the process's own asks
};
AskGate& ask_gate();

// The refusal for an ask over its client's limit (counted in sgl_rate_limited_total), or
// nothing. Asks carrying this process's secret in kInternalAskHeader are not counted. Call it
// first in every route that asks the model for a member.
std::optional<web::Response> limit_ask(const web::Request& req);

// The header value that exempts an ask sent by this process to itself.
const std::string& internal_ask_secret();

}  // namespace sg::security
