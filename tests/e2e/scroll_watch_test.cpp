// The scroll folder watch end to end: the real binary with WATCH_SCROLLS on answers from new,
// edited, atomically saved and deleted scrolls without any /reindex, a burst of files costs at
// most two loads, a change during a long load is taken by the one load after it; with the
// watch off nothing changes until /reindex.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "util/json.h"

namespace {

using sg::Json;
using sgtest::Service;
using sgtest::TempRoot;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kWatchPatience = 30s;
// A first load of 20,000 scrolls takes about 20 s on two idle cores (one commit per scroll).
constexpr auto kLongLoadPatience = 180s;

// A few scrolls of ordinary lore, so that a unique word has company to stand out from.
void write_watch_scrolls(const TempRoot& root) {
  root.write("lore-scrolls/RIVO_L001.md", "# The Lantern\n\nThe lantern of Rivoland burns by the pond.\n");
  root.write("lore-scrolls/RIVO_L002.md", "# The Ledger\n\nTravelers read the ledger by its light.\n");
  root.write("lore-scrolls/deep/RIVO_QA001.md", "# Asked\n\nWho keeps the pond? The patient keepers.\n");
}

std::string watch_scroll_text(const std::string& word) {
  return "# The " + word + "\n\nThe " + word + " rests under the old bridge of Rivoland.\n";
}

class ScrollWatchE2E : public ::testing::Test {
 protected:
  void start(bool watch, Service::Env extra = {}, bool startup_index = true) {
    Service::Env env = {{"STILLGLASS_LLM_ENABLED", "0"}, {"WATCH_SCROLLS", watch ? "1" : "0"}};
    if (!startup_index) env["DISABLE_STARTUP_INDEX"] = "1";
    for (auto& [k, v] : extra) env[k] = v;
    svc = std::make_unique<Service>(root.path(), env);
    if (startup_index) {
      ASSERT_TRUE(svc->wait_for_line("index.startup.ok", kWatchPatience));
    }
  }

  // True when an ask naming `word` cites the scroll file `file` (a name below lore-scrolls).
  bool cites(const std::string& word, const std::string& file) {
    // The word alone: any other word of the question could match the scroll's other words.
    auto r = svc->post("/ask", R"({"user": "watcher", "question": ")" + word + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    Json j = sg::json::parse(r.body).value_or(Json());
    for (const auto& p : j["meta"]["provenance"]) {
      std::string label = p.get<std::string>();
      label = label.substr(0, label.find(" \u00b7 "));
      if (label.size() >= file.size() + 1 && label.compare(label.size() - file.size() - 1, std::string::npos, "/" + file) == 0)
        return true;
    }
    return false;
  }
  // Asks until the answer cites `file` (or stops citing it); the time that took, or nullopt.
  std::optional<Clock::duration> until_cited(const std::string& word, const std::string& file,
                                             bool cited = true) {
    const auto began = Clock::now();
    while (Clock::now() - began < kWatchPatience) {
      if (cites(word, file) == cited) return Clock::now() - began;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  size_t watch_loads() const {
    size_t n = 0;
    for (const auto& l : svc->lines()) n += l.rfind(R"({"evt": "watch.load")", 0) == 0;
    return n;
  }
  // The watch's event lines and load summaries, for failure messages.
  std::string watch_lines() const {
    std::string out;
    for (const auto& l : svc->lines())
      if (l.find("watch.") != std::string::npos || l.find("[INDEX][SUMMARY]") != std::string::npos) out += l + "\n";
    return out;
  }
  Json status() const { return sg::json::parse(svc->get("/status").body).value_or(Json()); }

  TempRoot root;
  std::unique_ptr<Service> svc;
};

TEST_F(ScrollWatchE2E, TheIndexFollowsTheFolderWithoutReindex) {
  write_watch_scrolls(root);
  start(true);
  ASSERT_TRUE(svc->wait_for_line(R"({"evt": "watch.start", "dir": ")"));
  EXPECT_EQ(status()["watching"], true);

  // A new scroll is answered within 3 s (the quiet period is half a second).
  root.write("lore-scrolls/new/RIVO_L900.md", watch_scroll_text("zephyrquill"));
  auto took = until_cited("zephyrquill", "new/RIVO_L900.md");
  ASSERT_TRUE(took);
  EXPECT_LT(*took, 3s);

  // Edited in place, then saved the way editors do: a temporary file renamed over the scroll.
  root.write("lore-scrolls/new/RIVO_L900.md", watch_scroll_text("marshglow"));
  ASSERT_TRUE(until_cited("marshglow", "new/RIVO_L900.md"));
  root.write("lore-scrolls/new/.RIVO_L900.md.swp", watch_scroll_text("emberlily"));
  std::filesystem::rename(root / "lore-scrolls/new/.RIVO_L900.md.swp", root / "lore-scrolls/new/RIVO_L900.md");
  ASSERT_TRUE(until_cited("emberlily", "new/RIVO_L900.md"));
  EXPECT_EQ(svc->get("/scrolls/RIVO_L900").body, watch_scroll_text("emberlily"));

  // Deleted: no longer cited, no longer served.
  std::filesystem::remove(root / "lore-scrolls/new/RIVO_L900.md");
  ASSERT_TRUE(until_cited("emberlily", "new/RIVO_L900.md", false));
  EXPECT_EQ(svc->get("/scrolls/RIVO_L900").status, 404);

  EXPECT_TRUE(svc->wait_for_line(R"("removed": 1)"));
  EXPECT_GE(watch_loads(), 4u) << watch_lines();
  for (const auto& l : svc->lines()) EXPECT_EQ(l.find("reindex."), std::string::npos) << l;
  EXPECT_EQ(svc->stop(), 0);
}

TEST_F(ScrollWatchE2E, AThousandFilesWrittenAtOnceMakeAtMostTwoLoads) {
  write_watch_scrolls(root);
  start(true);
  ASSERT_TRUE(svc->wait_for_line("watch.start"));
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i)
    root.write("lore-scrolls/burst/RIVO_L" + std::to_string(5000 + i) + ".md", watch_scroll_text("burst" + std::to_string(i)));
  const auto deadline = Clock::now() + kWatchPatience;
  while (status()["scrolls_loaded"] != 3 + kFiles && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(status()["scrolls_loaded"], 3 + kFiles);
  ASSERT_TRUE(svc->wait_for_line(R"({"evt": "watch.load")"));
  EXPECT_LE(watch_loads(), 2u) << watch_lines();
}

TEST_F(ScrollWatchE2E, AChangeDuringA20000ScrollLoadIsTakenByTheOneLoadAfterIt) {
  constexpr int kScrolls = 20000;
  const char* kinds[] = {"lantern", "ledger", "pond", "ripple", "reed"};
  for (int i = 0; i < kScrolls; ++i) {
    root.write("lore-scrolls/s" + std::to_string(i % 20) + "/RIVO_L" + std::to_string(10000 + i) + ".md",
               "# Scroll " + std::to_string(i) + "\n\nThe " + kinds[i % 5] + " of Rivoland, told for the " +
                   std::to_string(i) + "th time.\n");
  }
  start(true, {}, /*startup_index=*/false);
  ASSERT_TRUE(svc->wait_for_line("watch.start"));
  root.write("lore-scrolls/RIVO_L001.md", "# Trigger\n\nA first change starts the long load.\n");
  const auto deadline = Clock::now() + kLongLoadPatience;
  while (status()["indexing"] != true && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(status()["indexing"], true);

  root.write("lore-scrolls/RIVO_L999.md", watch_scroll_text("nightjarrow"));
  ASSERT_TRUE(svc->wait_for_count({R"({"evt": "watch.load")"}, 2, kLongLoadPatience)) << watch_lines();
  EXPECT_TRUE(cites("nightjarrow", "RIVO_L999.md"));
  EXPECT_EQ(status()["scrolls_loaded"], kScrolls + 2);
  EXPECT_EQ(watch_loads(), 2u);
}

TEST_F(ScrollWatchE2E, WithTheWatchOffNothingChangesUntilReindex) {
  write_watch_scrolls(root);
  start(false);
  EXPECT_EQ(status()["watching"], false);
  root.write("lore-scrolls/RIVO_L900.md", watch_scroll_text("zephyrquill"));
  // Three quiet periods of the watch: a watching service would have loaded it by then.
  const auto until = Clock::now() + 1500ms;
  while (Clock::now() < until) {
    ASSERT_FALSE(cites("zephyrquill", "RIVO_L900.md"));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(svc->post("/reindex", "").status, 200);
  EXPECT_TRUE(cites("zephyrquill", "RIVO_L900.md"));
  for (const auto& l : svc->lines()) EXPECT_EQ(l.find("\"evt\": \"watch."), std::string::npos) << l;
}

// The folder replaced under the watch: removed and copied back slowly, or moved away and
// swapped for a link to a new copy. The watch says it lost the folder, re-attaches to what the
// path names, and the index follows it to the end.
TEST_F(ScrollWatchE2E, AFolderReplacedUnderTheWatchIsFollowedAgain) {
  namespace fs = std::filesystem;
  constexpr int kScrolls = 32;
  struct Case {
    const char* how;
    std::string folder;  // where the new copy is written, relative to the root
    std::function<void(const TempRoot&)> replace;
  };
  const Case cases[] = {
      {"removed and made again", "lore-scrolls", [](const TempRoot& r) { fs::remove_all(r / "lore-scrolls"); }},
      {"swapped for a link", "lore-new",
       [](const TempRoot& r) {
         fs::rename(r / "lore-scrolls", r / "lore-old");
         fs::create_directory(r / "lore-new");
         fs::create_directory_symlink(r / "lore-new", r / "lore-scrolls");
       }},
  };
  const auto scroll = [](int i) { return "RIVO_L" + std::to_string(100 + i) + ".md"; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    svc.reset();
    fs::remove_all(root / "lore-scrolls");
    fs::remove_all(root / "lore-old");
    fs::remove_all(root / "lore-new");
    for (int i = 0; i < kScrolls; ++i) root.write("lore-scrolls/" + scroll(i), watch_scroll_text("oldreed"));
    start(true);
    ASSERT_TRUE(svc->wait_for_line(R"({"evt": "watch.start")"));
    ASSERT_EQ(status()["scrolls_loaded"], kScrolls);

    c.replace(root);
    ASSERT_TRUE(svc->wait_for_line("waiting for it to come back")) << watch_lines();
    // A slow copy: the first few files, then the rest once the watch has loaded those.
    for (int i = 0; i < 5; ++i) root.write(c.folder + "/" + scroll(i), watch_scroll_text("newreed"));
    ASSERT_TRUE(svc->wait_for_count({R"({"evt": "watch.start")"}, 2, kWatchPatience)) << watch_lines();
    const size_t loads = watch_loads();
    ASSERT_TRUE(svc->wait_for_count({R"({"evt": "watch.load")"}, loads + 1, kWatchPatience)) << watch_lines();
    for (int i = 5; i < kScrolls; ++i) root.write(c.folder + "/" + scroll(i), watch_scroll_text("newreed"));
    const auto deadline = Clock::now() + kWatchPatience;
    while (status()["scrolls_loaded"] != kScrolls && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(status()["scrolls_loaded"], kScrolls) << watch_lines();
    EXPECT_EQ(status()["watching"], true);
    EXPECT_EQ(svc->get("/scrolls/RIVO_L131").body, watch_scroll_text("newreed"));
    EXPECT_TRUE(until_cited("newreed", scroll(31)));
    EXPECT_EQ(svc->stop(), 0);
  }
}

TEST_F(ScrollWatchE2E, AWatchThatCannotStartLeavesTheServiceRunning) {
  start(true, {{"SCROLLS_DIR", root / "nowhere"}}, /*startup_index=*/false);
  ASSERT_TRUE(svc->wait_for_line(R"({"evt": "watch.err", "error": "cannot watch )"));
  EXPECT_EQ(status()["watching"], false);
  EXPECT_EQ(svc->get("/health").status, 200);
}

}  // namespace
