// The checks that guarded routes run first: the operator token (accepted, refused, absent) and
// the ask limit (the client's address through a trusted proxy, then its admission among many
// clients). Both must cost next to nothing beside the route they guard.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "security/ask_limiter.h"
#include "security/client_address.h"
#include "security/operator_guard.h"

namespace {

constexpr const char* kBenchToken = "3f6c1e9a7b2d4c8e0f5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f80912";

sg::web::Request guarded(std::optional<std::string> authorization) {
  sg::web::Request r;
  r.method = "POST";
  r.path = "/memory/link";
  r.headers = {{"host", "127.0.0.1:8080"}, {"content-type", "application/json"}, {"user-agent", "bench"}};
  if (authorization) r.headers.emplace_back("authorization", *authorization);
  return r;
}

void BM_TokenAccepted(benchmark::State& state) {
  const sg::security::OperatorGuard guard{std::string(kBenchToken)};
  const sg::web::Request req = guarded(std::string("Bearer ") + kBenchToken);
  for (auto _ : state) benchmark::DoNotOptimize(guard.check(req, "/memory/link"));
}
BENCHMARK(BM_TokenAccepted);

void BM_NoTokenConfigured(benchmark::State& state) {
  const sg::security::OperatorGuard guard{std::nullopt};
  const sg::web::Request req = guarded(std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(guard.check(req, "/memory/link"));
}
BENCHMARK(BM_NoTokenConfigured);

void BM_ClientThroughTrustedProxy(benchmark::State& state) {
  const sg::security::TrustedProxies trusted({"127.0.0.1", "10.0.0.0/8"});
  sg::web::Request req = guarded(std::nullopt);
  req.client_host = "127.0.0.1";
  req.headers.emplace_back("x-forwarded-for", "203.0.113.50, 198.51.100.23, 10.0.0.7");
  for (auto _ : state) {
    std::string key = sg::security::client_key(sg::security::client_address(req, trusted));
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_ClientThroughTrustedProxy);

// Admissions spread over a full table of 100,000 clients (evicting as new ones arrive).
void BM_AdmitAmongManyClients(benchmark::State& state) {
  sg::security::AskLimiter limiter(30, 100000);
  std::vector<std::string> keys;
  for (int i = 0; i < 200000; ++i) keys.push_back(sg::security::client_key("10." + std::to_string(i / 65536) + "." +
                                                                           std::to_string(i / 256 % 256) + "." +
                                                                           std::to_string(i % 256)));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.admit(keys[i]));
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_AdmitAmongManyClients);

}  // namespace
