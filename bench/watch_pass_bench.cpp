// A watch pass over a generated corpus: one that writes one scroll against one that writes
// nothing, taken alternately on the same index so that both see the same cache and segments.
//   SG_BENCH_SCROLLS  number of scrolls (default 5000 here)
//   SG_BENCH_CORPUS   corpus folder (see corpus.h)
// The watched folder is the corpus hard-linked into a scratch folder (copied where a link
// fails) plus one scroll of the benchmark's own, which every writing pass finds changed. A pass
// is what the service's watch runs: follow_folder over the whole folder, then index_stats.
// Counters: idle_ms and one_ms, the medians of each kind's wall time, and ratio, one over idle;
// idle_cpu_ms, one_cpu_ms and cpu_ratio the same for the thread's CPU time, which a busy
// machine disturbs less.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corpus.h"
#include "index/scroll_index.h"

namespace {

namespace fs = std::filesystem;
using sg::index::ScrollIndex;
using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultScrolls = "5000";
constexpr const char* kPattern = "**/*";
constexpr const char* kOwnScroll = "RIVO_L999999.md";

void mirror(const fs::path& from, const fs::path& to) {
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path dest = to / fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directories(dest);
      continue;
    }
    if (!e.is_regular_file()) continue;
    std::error_code ec;
    fs::create_hard_link(e.path(), dest, ec);
    if (ec) fs::copy_file(e.path(), dest);
  }
}

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_WatchPassOneScrollAgainstNone(benchmark::State& state) {
  ::setenv("SG_BENCH_SCROLLS", kDefaultScrolls, 0);
  const fs::path work = sgbench::work_dir("watch-pass");
  const fs::path dir = work / "lore-scrolls";
  fs::create_directories(dir);
  mirror(sgbench::corpus(), dir);
  long long version = 0;
  const auto write_own = [&] {
    std::ofstream(dir / kOwnScroll, std::ios::trunc)
        << "# The bench scroll\n\nVersion " << ++version << " of the lantern by the pond.\n";
  };
  write_own();
  std::vector<double> idle, one, idle_cpu, one_cpu;
  {
    ScrollIndex idx((work / "index.db").string());
    sgbench::Quiet quiet;
    idx.load_index_from_folder(dir.string(), kPattern);  // the cold load, as at start-up
    bool writes = false;
    for (auto _ : state) {
      state.PauseTiming();
      if (writes) write_own();
      state.ResumeTiming();
      const auto began = Clock::now();
      const double cpu = thread_cpu_ms();
      auto f = idx.follow_folder(dir.string(), kPattern);
      benchmark::DoNotOptimize(f);
      benchmark::DoNotOptimize(idx.index_stats());
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      (writes ? one : idle).push_back(ms);
      (writes ? one_cpu : idle_cpu).push_back(thread_cpu_ms() - cpu);
      writes = !writes;
    }
  }
  state.counters["idle_ms"] = median(idle);
  state.counters["one_ms"] = median(one);
  state.counters["ratio"] = median(idle) > 0 ? median(one) / median(idle) : 0.0;
  state.counters["idle_cpu_ms"] = median(idle_cpu);
  state.counters["one_cpu_ms"] = median(one_cpu);
  state.counters["cpu_ratio"] = median(idle_cpu) > 0 ? median(one_cpu) / median(idle_cpu) : 0.0;
  fs::remove_all(work);
}
BENCHMARK(BM_WatchPassOneScrollAgainstNone)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
