/*
 * Tests for the structured event writer jlog and the diagnostic writer diag, run by grabbing the
 * raw bytes a process stream receives. capture_stdout points descriptor 1 at a temporary file
 * around a callback and returns the file's contents, so expected lines can be compared byte for
 * byte. The jlog tests expect one line per event with "evt" first, the fields in the order given,
 * and ", " and ": " separators. The thread test checks that jlog and print_line lines from many
 * threads arrive whole. The diag test redirects descriptor 2 the same way.
 */
#include "core/event_log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/text.h"

namespace sg {
namespace {

// Runs fn with standard output sent to a temporary file; returns what was written.
std::string capture_stdout(const std::function<void()>& fn) {
  // Flushing first keeps output buffered before the redirect from landing in the capture file.
  std::fflush(stdout);
  char path[] = "/tmp/sg-evtlog-XXXXXX";
  int fd = ::mkstemp(path);
  // A duplicate of the real stdout descriptor is kept so it can be put back after the callback.
  int saved = ::dup(1);
  ::dup2(fd, 1);
  fn();
  // Flushes again before restoring, or text that fn left in the stdio buffer would reach the real
  // stdout instead of the file.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  // Reads the file back by path after the descriptor is closed; binary mode keeps the bytes
  // exactly as written.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  ::unlink(path);
  return ss.str();
}

TEST(JlogTest, WritesOneOrderedLineWithTheServiceSeparators) {
  std::string out = capture_stdout([] {
    // The expected line keeps non-ASCII text as raw UTF-8 and prints the double 0.5 as 0.5.
    jlog("ask.begin", Json{{"user", "Traveler ü 🌀"}, {"n", 3}, {"score", 0.5}, {"ok", true},
                           {"none", nullptr}, {"list", Json::array({1, "a"})}});
  });
  EXPECT_EQ(out,
            "{\"evt\": \"ask.begin\", \"user\": \"Traveler ü 🌀\", \"n\": 3, \"score\": 0.5, "
            "\"ok\": true, \"none\": null, \"list\": [1, \"a\"]}\n");
}

TEST(JlogTest, NoFieldsNonFiniteNumbersAndNonObjectFields) {
  std::string out = capture_stdout([] {
    jlog("index.startup.skipped");
    // NaN and the infinities come out as bare NaN, Infinity and -Infinity, which a strict JSON
    // parser rejects, so this test compares text rather than parsing.
    jlog("x.nan", Json{{"a", std::nan("")}, {"b", INFINITY}, {"c", -INFINITY}});
    // A non-object field argument is placed under the key "value".
    jlog("x.value", Json::array({1, 2}));
  });
  EXPECT_EQ(out,
            "{\"evt\": \"index.startup.skipped\"}\n"
            "{\"evt\": \"x.nan\", \"a\": NaN, \"b\": Infinity, \"c\": -Infinity}\n"
            "{\"evt\": \"x.value\", \"value\": [1, 2]}\n");
}

// The "\xff" byte makes the blob invalid UTF-8; the test expects every value, not just the bad
// one, to become text.
TEST(JlogTest, AValueWithoutJsonFormTurnsEveryValueIntoCutText) {
  std::string long_text(600, 'x');
  std::string out = capture_stdout([&] {
    jlog("bad.value", Json{{"blob", std::string("ok\xff") + long_text}, {"n", 7}, {"flag", false},
                           {"ratio", 0.25}, {"none", nullptr}});
  });
  Json line = Json::parse(out);
  EXPECT_EQ(line["evt"], "bad.value");
  // Number 7 becomes "7", false becomes "False" and null becomes "None" in this fallback form.
  EXPECT_EQ(line["n"], "7");
  EXPECT_EQ(line["flag"], "False");
  EXPECT_EQ(line["ratio"], "0.25");
  EXPECT_EQ(line["none"], "None");
  std::string blob = line["blob"];
  // The blob starts at 603 bytes ("ok", one bad byte, 600 "x") and is expected cut to 512
  // characters as counted by text::length.
  EXPECT_EQ(text::length(blob), 512u);
  EXPECT_EQ(blob.rfind("ok", 0), 0u);
  // Key order is still the order the fields were given, with "evt" first.
  EXPECT_EQ(std::vector<std::string>({"evt", "blob", "n", "flag", "ratio", "none"}),
            [&] {
              std::vector<std::string> keys;
              for (auto it = line.begin(); it != line.end(); ++it) keys.push_back(it.key());
              return keys;
            }());
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(JlogTest, ConcurrentWritersNeverInterleaveLines) {
  // 8 threads of 200 writes give 1600 lines, of which the 800 odd-numbered writes are jlog events.
  constexpr int kThreads = 8, kEach = 200;
  std::string out = capture_stdout([] {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) {
          // The 300-byte padding makes each jlog line long, so a write that is not done as a unit
          // would show up as a torn or merged line.
          if (i % 2) jlog("conc.evt", Json{{"t", t}, {"i", i}, {"pad", std::string(300, 'p')}});
          else print_line("[TEST] plain line " + std::to_string(t) + "/" + std::to_string(i));
        }
      });
    }
    for (auto& th : ts) th.join();
  });
  std::stringstream ss(out);
  std::string line;
  std::set<std::string> seen;
  int count = 0;
  while (std::getline(ss, line)) {
    ++count;
    // Plain lines only count toward the total; every other line must parse as a whole event.
    if (line.rfind("[TEST] plain line ", 0) == 0) continue;
    Json j = Json::parse(line);  // throws on a torn line
    EXPECT_EQ(j["evt"], "conc.evt");
    seen.insert(std::to_string(j["t"].get<int>()) + "/" + std::to_string(j["i"].get<int>()));
  }
  // Exactly 1600 lines means no two writes merged onto one line and none was lost.
  EXPECT_EQ(count, kThreads * kEach);
  // 800 distinct "t/i" pairs shows each event arrived once.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach / 2));
}

// Same redirect technique as capture_stdout, applied to descriptor 2.
TEST(DiagTest, OnlyWarningsAndErrorsReachStandardError) {
  std::fflush(stderr);
  char path[] = "/tmp/sg-diag-XXXXXX";
  int fd = ::mkstemp(path);
  int saved = ::dup(2);
  ::dup2(fd, 2);
  diag("retriever", Level::Info, "quiet");
  diag("retriever", Level::Debug, "quieter");
  diag("retriever", Level::Warning, "index load failed: no such folder");
  diag("telegram", Level::Error, "send failed");
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  ::unlink(path);
  // Info and Debug write nothing; Warning and Error write only the message and a newline, with no
  // component name or level.
  EXPECT_EQ(ss.str(), "index load failed: no such folder\nsend failed\n");
}

}  // namespace
}  // namespace sg
