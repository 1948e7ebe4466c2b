// The multi-process mode: PROMETHEUS_MULTIPROC_DIR is set before the registry loads.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "observe/metrics.h"
#include "util/json.h"

namespace sg::metrics {
namespace {

namespace fs = std::filesystem;

// Builds the shared directory on the first call and points PROMETHEUS_MULTIPROC_DIR at it. The
// function-local static makes every later call return the same path without touching the
// environment again.
const std::string& multiproc_dir() {
  static const std::string dir = [] {
    // The pid plus a random_device draw keeps test processes running side by side, or a rerun that
    // gets a recycled pid, out of each other's directories.
    fs::path p = fs::temp_directory_path() /
                 ("sg-multiproc-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(p);
    ::setenv("PROMETHEUS_MULTIPROC_DIR", p.c_str(), 1);
    return p.string();
  }();
  return dir;
}
// Before main, so before any metric exists.
const bool kDirReady = !multiproc_dir().empty();

// Removes the directory and every file the tests wrote when static objects are destroyed. The path
// string was built during kDirReady's initialization, before this object existed, so it is still
// alive when this destructor reads it.
struct DirCleanup {
  ~DirCleanup() { fs::remove_all(multiproc_dir()); }
} cleanup;

// Another process's file: health counted 3 times (two fast requests, one beyond 10 s).
constexpr const char* kOtherProcess = R"({"pid": 4242, "metrics": {
  "sgl_requests_total": [{"labels": ["health"], "value": 3.0}, {"labels": ["ask"], "value": 2.0}],
  "sgl_request_latency_seconds": [{"labels": ["health"], "value": 12.5,
                                   "buckets": [2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]}],
  "sgl_llm_fallbacks_total": [{"labels": [], "value": 0.0}],
  "sgl_inflight_requests": [{"labels": ["health"], "value": 1.0}],
  "sgl_uptime_seconds": [{"labels": [], "value": 99.0}]}})";

TEST(MultiprocTest, CountersAndHistogramsSumGaugesKeepTheirPid) {
  ASSERT_TRUE(kDirReady);
  {
    // Named like a process file (sgl_<pid>.json), so the reader treats it as process 4242.
    std::ofstream f(fs::path(multiproc_dir()) / "sgl_4242.json");
    f << kOtherProcess;
  }
  // This file can't be parsed. The exposition below must skip it and still render everything else,
  // or the expectations fail.
  std::ofstream(fs::path(multiproc_dir()) / "sgl_broken.json") << "{not json";
  { TrackRequest t("health"); }
  uptime_seconds().plain().set(5.0);

  std::string expo = exposition();
  const std::string me = std::to_string(::getpid());
  // Counters sum across files: 3 from process 4242 plus 1 here gives 4.
  EXPECT_NE(expo.find("sgl_requests_total{route=\"health\"} 4.0\n"), std::string::npos) << expo;
  EXPECT_NE(expo.find("sgl_requests_total{route=\"ask\"} 2.0\n"), std::string::npos);
  EXPECT_NE(expo.find("sgl_request_latency_seconds_count{route=\"health\"} 4.0\n"), std::string::npos);
  // Buckets are cumulative and summed. The other file's 2 fast requests plus the local one give 3
  // at 0.005. Its 12.5 s request lies only in the last bucket, so le="10.0" stays at 3.
  EXPECT_NE(expo.find("sgl_request_latency_seconds_bucket{route=\"health\",le=\"0.005\"} 3.0\n"),
            std::string::npos);
  EXPECT_NE(expo.find("sgl_request_latency_seconds_bucket{route=\"health\",le=\"10.0\"} 3.0\n"),
            std::string::npos);
  EXPECT_NE(expo.find("sgl_llm_fallbacks_total 0.0\n"), std::string::npos);
  // Gauges are not summed. Each process's value gets a pid label after its own labels, so the
  // other file's 1 and this process's 0 appear side by side.
  EXPECT_NE(expo.find("sgl_inflight_requests{route=\"health\",pid=\"4242\"} 1.0\n"), std::string::npos);
  EXPECT_NE(expo.find("sgl_inflight_requests{route=\"health\",pid=\"" + me + "\"} 0.0\n"), std::string::npos);
  EXPECT_NE(expo.find("sgl_uptime_seconds{pid=\"4242\"} 99.0\n"), std::string::npos);
  EXPECT_NE(expo.find("sgl_uptime_seconds{pid=\"" + me + "\"} 5.0\n"), std::string::npos);
}

TEST(MultiprocTest, ThisProcessWritesItsOwnFile) {
  privacy_events().labels({"opt_out_rejection"}).inc(2);
  flush_process_file();
  std::ifstream f(fs::path(multiproc_dir()) / ("sgl_" + std::to_string(::getpid()) + ".json"));
  ASSERT_TRUE(f.good());
  std::stringstream ss;
  ss << f.rdbuf();
  auto doc = json::parse(ss.str());
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["pid"], ::getpid());
  Json series = (*doc)["metrics"]["sgl_privacy_events_total"];
  // Getting exactly one series depends on this test running before the next one, which adds 300
  // more labels to the same counter.
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0]["labels"], Json::array({"opt_out_rejection"}));
  EXPECT_EQ(series[0]["value"], 2.0);
}

// The writer thread and the shut-down flush may write at once; the published file is always
// one whole document.
TEST(MultiprocTest, ConcurrentFlushesNeverPublishATornFile) {
  // Enough series that one write takes a while.
  for (int i = 0; i < 300; ++i) privacy_events().labels({"torn_check_" + std::to_string(i)}).inc();
  const fs::path file = fs::path(multiproc_dir()) / ("sgl_" + std::to_string(::getpid()) + ".json");
  // Makes the file exist before reading starts, so no read meets a missing file and counts the
  // empty parse as torn.
  flush_process_file();
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 150; ++i) flush_process_file();
    });
  }
  // Joining the writers off the main thread lets the main thread keep reading until the last flush
  // is done.
  std::thread stopper([&] {
    for (auto& t : writers) t.join();
    done = true;
  });
  int torn = 0;
  int reads = 0;
  while (!done) {
    // Each pass reopens the file, so it sees the document most recently published. Any partial
    // content would fail the parse.
    std::ifstream f(file);
    std::stringstream ss;
    ss << f.rdbuf();
    ++reads;
    if (!json::parse(ss.str())) ++torn;
  }
  stopper.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

}  // namespace
}  // namespace sg::metrics
