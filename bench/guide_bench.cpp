// Query guide and answer finishing on realistic input: a question of about 80 characters and
// an answer of a typical model reply's length.
#include <string>

#include <benchmark/benchmark.h>

#include "finishing/finishing.h"
#include "pipeline/off_ramp.h"
#include "guide/guide.h"

namespace {

// A question with proper names, capitals and a token like "epoch3"; Arg(0) of BM_Guard selects it,
// and it is also the question for BM_FinishingChain and BM_PinsForQuery.
const std::string kQuestion =
    "Hi, what is the leaf of plenty, and how does it tie to epoch3 in the Rivo land?";

// A question with no names or numbers; Arg(1) of BM_Guard selects it, and it feeds the limited
// finishing chain and the exit score.
const std::string kQuestionPlain =
    "Tell me how the ledger remembers a vow kept through the long seasons of the pond";

// Built to exercise finishing: bracketed citations [1] to [3], blank-line paragraph breaks, and
// two "Guiding Question" lines, one plain and one wrapped in bold markup.
const std::string kAnswer =
    "The Leaf of Plenty is what the scrolls call Lirren [1], the yield that grows when patience "
    "is kept rather than spent. In the third epoch the keepers learned that a vow binds the "
    "still water within, and that every ripple returns to the centre once the wind is gone [2]."
    "\n\nThe Ledger records this not as ink but as echo: each season leaves a trace, and the "
    "trace is read by those who wait. Lirren1 was the first vessel to carry that echo across "
    "the hills, and the travelers who followed it found the pond already still.\n\n"
    "Some say the golden tree is the same story told from the other bank; others hold that it "
    "is the fruit of loyalty and quiet strength, and that the two meet only in the Measure of "
    "Seasons [3]. Either way, the lesson is the same: what is kept with care grows.\n\n"
    "Guiding Question: Where in your own path is patience asking to be kept rather than "
    "spent?\n\n**Guiding Question:** What does the pond remember?";

void BM_Guard(benchmark::State& state) {
  const sg::Guide guide;
  // Range 0 selects the question with names, any other value the plain one; only 0 and 1 are
  // registered below.
  const std::string& q = state.range(0) == 0 ? kQuestion : kQuestionPlain;
  // DoNotOptimize keeps the unused guard result from being discarded, so the call stays in the
  // timed loop.
  for (auto _ : state) benchmark::DoNotOptimize(guide.guard(q));
}
BENCHMARK(BM_Guard)->Arg(0)->Arg(1);

void BM_FinishingChain(benchmark::State& state) {
  // Limits{0, 0}, to compare against the {4, 600} run below.
  const sg::finishing::Limits limits{0, 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(sg::finishing::finish_answer(kQuestion, kAnswer, limits));
  }
}
BENCHMARK(BM_FinishingChain);

// Same answer, but with the plain question and non-zero limits; the difference from
// BM_FinishingChain is the cost of those two changes together.
void BM_FinishingChainWithLimits(benchmark::State& state) {
  const sg::finishing::Limits limits{4, 600};
  for (auto _ : state) {
    benchmark::DoNotOptimize(sg::finishing::finish_answer(kQuestionPlain, kAnswer, limits));
  }
}
BENCHMARK(BM_FinishingChainWithLimits);

void BM_PinsForQuery(benchmark::State& state) {
  // Default pin lists are built once outside the loop, so only the per-query lookup is timed.
  const sg::finishing::PinLists pins;
  for (auto _ : state) benchmark::DoNotOptimize(sg::finishing::pins_for_query(kQuestion, pins));
}
BENCHMARK(BM_PinsForQuery);

void BM_ExitScore(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sg::off_ramp::get_exit_score(kQuestionPlain));
}
BENCHMARK(BM_ExitScore);

}  // namespace
