// The safeguards' hot paths: execute() through a closed breaker around a trivial operation,
// and the privacy filter's sanitize_text on a 2,000-character answer without personal data.
#include <string>

#include <benchmark/benchmark.h>

#include "safeguards/circuit_breaker.h"
#include "safeguards/privacy_filter.h"
#include "util/text.h"

namespace {

void BM_ExecuteClosedBreaker(benchmark::State& state) {
  sg::safeguards::CircuitBreaker breaker("bench");
  int n = 0;
  for (auto _ : state) {
    int v = breaker.execute([&] { return ++n; }, [] { return 0; });
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ExecuteClosedBreaker);

// An answer in the service's voice: words, digits, punctuation, the symbol line, no personal data.
std::string clean_answer(size_t chars) {
  const std::string para =
      "Traveler, the still pond keeps the memory of 3 seasons and 12 crossings; "
      "the vow of patience (RIVO_L025) asks you to wait at the edge until the water clears. "
      "🪞 🌊 🍃 🌀 Mossel mirrors Lirren, and the tide returns at dusk. ";
  std::string out;
  while (sg::text::length(out) < chars) out += para;
  return sg::text::prefix(out, chars);
}

void BM_SanitizeCleanAnswer(benchmark::State& state) {
  sg::safeguards::PrivacyFilter filter;
  const std::string answer = clean_answer(2000);
  for (auto _ : state) {
    std::string out = filter.sanitize_text(answer);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_SanitizeCleanAnswer);

// The same answer with a year in it: four digits in a row make the digit patterns search.
void BM_SanitizeCleanAnswerWithYear(benchmark::State& state) {
  sg::safeguards::PrivacyFilter filter;
  const std::string answer = "In 1999 the pond froze. " + clean_answer(1976);
  for (auto _ : state) {
    std::string out = filter.sanitize_text(answer);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SanitizeCleanAnswerWithYear);

}  // namespace
