/*
 * Limits asks per client with a moving stamp `full_at`. Each admitted ask pushes the stamp forward
 * by `interval_` (60 s / per_min), and an ask is refused if it would put the stamp more than a
 * window ahead of now. Clients live in the recency list `order_`, indexed by `index_`, and the
 * oldest is evicted past `max_clients_`. limit_ask lets internal calls through when they carry the
 * gate's secret header.
 */
#include "security/ask_limiter.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cmath>

#include "observe/metrics.h"
#include "util/crypto.h"

namespace sg::security {

const char* const kInternalAskHeader = "x-stillglass-internal";

namespace {

constexpr double kWindowS = 60.0;
// Rounding of the stamp arithmetic must not refuse the last ask of a burst.
constexpr double kSlackS = 1e-6;

std::string too_many(long long seconds) {
  return "Too many questions; try again in " + std::to_string(seconds) + " s";
}

}  // namespace

AskLimiter::AskLimiter(long long per_min, size_t max_clients, Clock now)
    : per_min_(per_min),
      interval_(per_min > 0 ? kWindowS / static_cast<double>(per_min) : 0.0),
      max_clients_(max_clients == 0 ? 1 : max_clients),
      now_(std::move(now)) {}

double AskLimiter::steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

long long AskLimiter::admit(std::string_view client) {
  if (!enabled()) return 0;
  const double now = now_();
  std::lock_guard lk(mu_);
  auto found = index_.find(client);
  Order::iterator it;
  if (found == index_.end()) {
    order_.push_back(Client{std::string(client), now});
    it = std::prev(order_.end());
    index_.emplace(it->key, it);
    // Eviction happens after insertion, and the front is the oldest, so the newcomer is never
    // evicted.
    if (order_.size() > max_clients_) {
      index_.erase(order_.front().key);
      order_.pop_front();
    }
  } else {
    it = found->second;
    order_.splice(order_.end(), order_, it);  // seen now, refused or not
  }
  // Example: per_min=6 gives a 10 s interval. Six asks at t=0 move the stamp to 60, which is
  // within the window. A seventh gives next=70 and so a wait of 10 s.
  const double next = std::max(it->full_at, now) + interval_;
  if (next - now > kWindowS + kSlackS) {
    const double wait = next - kWindowS - now;
    // At least 1 s, so the Retry-After header never says 0.
    return std::max(1LL, static_cast<long long>(std::ceil(wait - kSlackS)));
  }
  it->full_at = next;
  return 0;
}

size_t AskLimiter::clients() const {
  std::lock_guard lk(mu_);
  return order_.size();
}

AskGate& ask_gate() {
  static AskGate gate{AskLimiter(settings().ASK_RATE_PER_MIN, static_cast<size_t>(settings().ASK_RATE_CLIENTS)),
                      TrustedProxies(settings().TRUSTED_PROXIES), uuid4_hex() + uuid4_hex()};
  return gate;
}

const std::string& internal_ask_secret() { return ask_gate().internal_secret; }

std::optional<web::Response> limit_ask(const web::Request& req) {
  AskGate& gate = ask_gate();
  if (!gate.limiter.enabled()) return std::nullopt;
  // The length is checked first because CRYPTO_memcmp compares exactly `size` bytes, and it takes
  // time independent of the bytes' content.
  if (auto mark = req.header(kInternalAskHeader);
      mark && mark->size() == gate.internal_secret.size() &&
      CRYPTO_memcmp(mark->data(), gate.internal_secret.data(), mark->size()) == 0) {
    return std::nullopt;
  }
  const long long wait = gate.limiter.admit(client_key(client_address(req, gate.trusted)));
  if (wait == 0) return std::nullopt;
  metrics::rate_limited_total().plain().inc();
  web::Response r = web::detail_response(429, too_many(wait));
  r.headers.emplace_back("Retry-After", std::to_string(wait));
  return r;
}

}  // namespace sg::security
