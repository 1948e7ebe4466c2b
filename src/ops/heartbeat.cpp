/*
 * Builds the service's pulse from the uptime since construction, a random latency figure, the
 * census's scroll count, the ledger summary and the learning journal's recent signals. The ledger
 * and journal calls each go through or_error, so a failure in either becomes an error object under
 * its key instead of an exception. No state is shared between calls except the per-thread random
 * generator.
 */
#include "ops/heartbeat.h"

#include <chrono>
#include <random>

namespace sg::ops {

namespace {

constexpr double kLatMin = 2.0;
constexpr double kLatMax = 5.0;
constexpr int64_t kLearningWindow = 20;

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double draw_lat_ms() {
  // thread_local gives each calling thread its own engine, so concurrent check calls never share
  // generator state.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_real_distribution<double> dist(kLatMin, kLatMax);
  return round_to(dist(gen), 3);
}

template <class Fn>
Json or_error(Fn&& fn) {
  // Standard and non-standard exceptions alike become {"error": text}, which is what lets check
  // never throw.
  try {
    return fn();
  } catch (const std::exception& e) {
    return Json{{"error", e.what()}};
  } catch (...) {
    return Json{{"error", "unknown error"}};
  }
}

}  // namespace

Heartbeat::Heartbeat(const EnhancedConfig& cfg, index::IndexCensus& census)
    : started_(wall_seconds()),
      census_(census),
      ledger_(std::make_unique<Ledger>(cfg)),
      learning_(std::make_unique<Learning>(cfg)) {}

Heartbeat::Heartbeat(const EnhancedConfig& cfg, index::IndexCensus& census, const std::string& db_path)
    : started_(wall_seconds()),
      census_(census),
      ledger_(std::make_unique<Ledger>(cfg, db_path)),
      learning_(std::make_unique<Learning>(cfg, db_path)) {}

Json Heartbeat::check() {
  // Wall-clock seconds since the constructor ran, so a clock step changes the reported uptime.
  const double uptime = round_to(wall_seconds() - started_, 2);
  const double lat_ms = draw_lat_ms();
  Json ledger = or_error([&] { return ledger_->summary(); });
  Json learning = or_error([&] { return learning_->self_refine(kLearningWindow); });
  Json pulse = Json::object();
  pulse["ok"] = true;
  pulse["uptime_sec"] = uptime;
  pulse["lat_ms"] = lat_ms;
  pulse["queue_depth"] = 0;
  pulse["scrolls_loaded"] = census_.docs();
  pulse["ledger"] = std::move(ledger);
  pulse["learning"] = std::move(learning);
  return pulse;
}

}  // namespace sg::ops
