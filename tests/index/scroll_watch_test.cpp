#include "index/scroll_watch.h"

#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "index/index_fixture.h"
#include "observe/metrics.h"
#include "util/sqlite.h"

namespace sg::index {
namespace {

using testing::TempRoot;
using testing::eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Short waits keep the tests quick; the ratios are those of the service.
constexpr WatchTiming kQuickWatch{100ms, 1000ms, 100ms};

// A FolderWatch over the test's scroll folder whose passes are counted and may be held.
class Watched {
 public:
  explicit Watched(const TempRoot& root, WatchTiming timing = kQuickWatch)
      : watch_(root.scrolls(),
               [this](const std::atomic<bool>&, const std::function<bool()>& same) { pass(same); },
               [this](const std::string& what) {
                 std::lock_guard<std::mutex> g(mu_);
                 problems_.push_back(what);
               },
               timing,
               [this] {
                 std::lock_guard<std::mutex> g(mu_);
                 ++attached_;
               }) {
    watch_.start();
  }
  ~Watched() {
    release();
    watch_.stop();
  }

  // Holds every pass at its start until release().
  void hold() {
    std::lock_guard<std::mutex> g(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> g(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits until `n` passes ended and nothing more is waiting or due.
  bool settled_after(long long n) {
    return eventually([&] {
      auto s = watch_.state();
      return s.passes >= n && !s.waiting && !s.due && !s.running;
    });
  }
  std::vector<std::string> problems() {
    std::lock_guard<std::mutex> g(mu_);
    return problems_;
  }
  int attached() {
    std::lock_guard<std::mutex> g(mu_);
    return attached_;
  }
  // For each pass in order: whether the watch was still on the folder the pass began with when
  // it was released.
  std::vector<bool> same_folder() {
    std::lock_guard<std::mutex> g(mu_);
    return same_;
  }
  FolderWatch& watch() { return watch_; }

 private:
  void pass(const std::function<bool()>& same) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return !held_; });
    }
    const bool yes = same();
    std::lock_guard<std::mutex> g(mu_);
    same_.push_back(yes);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::string> problems_;
  int attached_ = 0;
  std::vector<bool> same_;
  FolderWatch watch_;
};

TEST(FolderWatch, ABurstOfChangesMakesOnePassAndNewFoldersAreWatched) {
  TempRoot root;
  Watched w(root, {300ms, 5000ms});
  for (int i = 0; i < 1000; ++i) root.write("burst/RIVO_L" + std::to_string(i) + ".md", "x");
  ASSERT_TRUE(w.settled_after(1));
  EXPECT_LE(w.watch().state().passes, 2);  // one quiet period, or the longest wait once

  // Folders made at once, moved in from outside, and renamed inside are all watched: a scroll
  // written into the deepest of each starts a pass.
  fs::create_directories(root.path() / "lore-scrolls/a/b/c");
  fs::create_directories(root.path() / "outside/d/e");
  fs::rename(root.path() / "outside", root.path() / "lore-scrolls/moved");
  const long long before = w.watch().state().passes;
  ASSERT_TRUE(w.settled_after(before + 1));
  fs::rename(root.path() / "lore-scrolls/a", root.path() / "lore-scrolls/z");
  ASSERT_TRUE(w.settled_after(before + 2));
  EXPECT_EQ(w.watch().state().folders, 8u);  // root, burst, z/b/c, moved/d/e
  long long passes = w.watch().state().passes;
  for (const char* rel : {"z/b/c/RIVO_L1.md", "moved/d/e/RIVO_L2.txt"}) {
    root.write(rel, "new");
    ASSERT_TRUE(w.settled_after(passes + 1)) << rel;
    passes = w.watch().state().passes;
  }
  EXPECT_TRUE(w.problems().empty());
}

TEST(FolderWatch, ChangesDuringAPassMakeExactlyOneMore) {
  TempRoot root;
  Watched w(root);
  w.hold();
  root.write("RIVO_L001.md", "first");
  ASSERT_TRUE(eventually([&] { return w.watch().state().running; }));
  // Two separate bursts while the pass is held: both settle into one due pass.
  for (const char* name : {"RIVO_L002.md", "RIVO_L003.md"}) {
    root.write(name, "during");
    ASSERT_TRUE(eventually([&] { return w.watch().state().waiting; })) << name;
    ASSERT_TRUE(eventually([&] { return !w.watch().state().waiting; })) << name;
  }
  EXPECT_TRUE(w.watch().state().due);
  w.release();
  ASSERT_TRUE(w.settled_after(2));
  EXPECT_EQ(w.watch().state().passes, 2);
}

TEST(FolderWatch, AMissingFolderCannotStartAndARemovedOneIsReported) {
  TempRoot root;
  FolderWatch missing(root.scrolls() + "/nowhere", [](const std::atomic<bool>&, const std::function<bool()>&) {},
                      [](const std::string&) {});
  EXPECT_THROW(missing.start(), std::runtime_error);

  Watched w(root);
  EXPECT_TRUE(w.watch().watching());
  fs::remove_all(root.scrolls());
  // The watch stops watching, then reports it: wait for the report.
  ASSERT_TRUE(eventually([&] { return !w.problems().empty(); }));
  EXPECT_FALSE(w.watch().watching());
  EXPECT_NE(w.problems().front().find("waiting for it to come back"), std::string::npos);
}

TEST(FolderWatch, AFolderReplacedUnderItsPathIsWatchedAgainAfterItsChangesSettle) {
  // `lose` takes the folder away (or swaps it at once); `make` puts the new one in place.
  struct Case {
    const char* how;
    bool starts_as_link;
    std::function<void(const fs::path& top)> lose;
    std::function<void(const fs::path& top)> make;
  };
  const auto write = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "# Scroll\ntext";
  };
  const Case cases[] = {
      {"removed, then made again", false,
       [](const fs::path& top) { fs::remove_all(top / "lore-scrolls"); },
       [&](const fs::path& top) {
         for (int i = 0; i < 5; ++i) write(top / "lore-scrolls/sub" / ("RIVO_L" + std::to_string(i) + ".md"));
       }},
      {"moved away and swapped for a link", false,
       [](const fs::path& top) { fs::rename(top / "lore-scrolls", top / "old"); },
       [&](const fs::path& top) {
         write(top / "fresh/sub/RIVO_L001.md");
         fs::create_directory_symlink(top / "fresh", top / "lore-scrolls");
       }},
      {"a link pointed at another folder", true,
       [&](const fs::path& top) {
         write(top / "fresh/sub/RIVO_L001.md");
         fs::create_directory_symlink(top / "fresh", top / "next");
         fs::rename(top / "next", top / "lore-scrolls");  // replaces the link in one step
       },
       [](const fs::path&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    TempRoot root;
    const fs::path top = root.path();
    if (c.starts_as_link) {
      fs::rename(top / "lore-scrolls", top / "first");
      fs::create_directory_symlink(top / "first", top / "lore-scrolls");
    }
    Watched w(root);
    // A pass that began on the old folder and is overtaken by the loss learns of it.
    w.hold();
    write(top / "lore-scrolls/RIVO_L000.md");
    ASSERT_TRUE(eventually([&] { return w.watch().state().running; }));
    c.lose(top);
    ASSERT_TRUE(eventually([&] { return !w.problems().empty(); }));
    c.make(top);
    ASSERT_TRUE(eventually([&] { return w.attached() == 1 && w.watch().watching(); }));
    w.release();
    // Then one pass over the new folder once its changes settled.
    ASSERT_TRUE(w.settled_after(2));
    ASSERT_GE(w.same_folder().size(), 2u);
    EXPECT_FALSE(w.same_folder().front());
    EXPECT_TRUE(w.same_folder().back());
    EXPECT_EQ(w.problems().size(), 1u);
    EXPECT_NE(w.problems().front().find("waiting for it to come back"), std::string::npos);
    // The new folder's subfolders are watched.
    const long long passes = w.watch().state().passes;
    write(fs::path(root.scrolls()) / "sub/RIVO_L777.md");
    EXPECT_TRUE(w.settled_after(passes + 1));
    EXPECT_EQ(w.watch().state().attaches, 1);
  }
}

// The service's watch: passes wait for index_lock, then make the index follow the folder.
TEST(ScrollWatchService, LoadsAfterARunningReindexAndRemovesDeletedScrolls) {
  TempRoot root;
  const std::string gone = fs::weakly_canonical(root.write("RIVO_L001.md", "# Gone\nlantern")).string();
  ScrollIndex idx(root.db());
  IndexControl ctl(idx, root.scrolls());
  const double loads = metrics::watch_loads_total().plain().value();
  ::testing::internal::CaptureStdout();
  idx.load_index_from_folder(root.scrolls());
  start_scroll_watch(ctl, kQuickWatch);
  EXPECT_TRUE(scroll_watch_active());

  ASSERT_TRUE(ctl.index_lock.try_lock());  // a /reindex is running
  const std::string added = fs::weakly_canonical(root.write("RIVO_L002.md", "# Added\nquill")).string();
  ASSERT_TRUE(eventually([] { return scroll_watch_state() && scroll_watch_state()->running; }));
  EXPECT_FALSE(idx.get_by_id(added));  // the pass waits for the lock
  ctl.index_lock.unlock();
  ASSERT_TRUE(eventually([&] { return idx.get_by_id(added).has_value(); }));

  fs::remove(gone);
  ASSERT_TRUE(eventually([&] { return !idx.get_by_id(gone); }));
  ASSERT_TRUE(eventually([] { return scroll_watch_state()->passes == 2 && !scroll_watch_state()->running; }));
  EXPECT_FALSE(ctl.index_lock.locked());
  EXPECT_EQ(ctl.scrolls_loaded(), 1);
  stop_scroll_watch();
  EXPECT_FALSE(scroll_watch_active());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(metrics::watch_loads_total().plain().value(), loads + 2);
  EXPECT_NE(out.find(R"({"evt": "watch.start", "dir": ")" + root.scrolls() + "\"}"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"evt": "watch.load", "updated": 1, "removed": 0, "ms": )"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"evt": "watch.load", "updated": 0, "removed": 1, "ms": )"), std::string::npos) << out;
}

TEST(ScrollWatchService, AFolderRemovedAndCopiedBackSlowlyIsFollowedToTheEnd) {
  TempRoot root;
  constexpr int kScrolls = 32;
  const auto scroll = [&](int i) { root.write("RIVO_L" + std::to_string(100 + i) + ".md", "# Scroll\nlantern"); };
  for (int i = 0; i < kScrolls; ++i) scroll(i);
  ScrollIndex idx(root.db());
  IndexControl ctl(idx, root.scrolls());
  const auto docs = [&] { return idx.index_stats()["docs"].get<long long>(); };
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(idx.load_index_from_folder(root.scrolls(), "**/*"), kScrolls);
  start_scroll_watch(ctl, kQuickWatch);

  fs::remove_all(root.scrolls());
  ASSERT_TRUE(eventually([] { return !scroll_watch_active(); }));
  EXPECT_EQ(docs(), kScrolls);  // nothing runs while the folder is away
  // The copy's first files: the watch re-attaches and follows what is there so far...
  for (int i = 0; i < 5; ++i) scroll(i);
  ASSERT_TRUE(eventually([] { return scroll_watch_active(); }));
  ASSERT_TRUE(eventually([&] { return docs() == 5; }));
  // ...and the rest as it arrives.
  for (int i = 5; i < kScrolls; ++i) scroll(i);
  ASSERT_TRUE(eventually([&] { return docs() == kScrolls; }));
  EXPECT_TRUE(scroll_watch_active());
  stop_scroll_watch();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(R"({"evt": "watch.err", "error": "the scroll folder )" + root.scrolls() +
                     R"( was removed or moved; waiting for it to come back"})"),
            std::string::npos)
      << out;
  size_t starts = 0;
  for (size_t at = 0; (at = out.find(R"({"evt": "watch.start")", at)) != std::string::npos; ++at) ++starts;
  EXPECT_EQ(starts, 2u) << out;
}

TEST(ScrollWatchService, AFloodOfChangesLeavesTheIndexExactlyTheFolder) {
  // Tens of thousands of events while passes run (a lost event queue counts as a change): once
  // the flood ends, the index holds exactly the scrolls left in the folder.
  TempRoot root;
  ScrollIndex idx(root.db());
  IndexControl ctl(idx, root.scrolls());
  ::testing::internal::CaptureStdout();
  start_scroll_watch(ctl, kQuickWatch);
  constexpr int kFiles = 2000;
  const auto rel = [](int i) { return "d" + std::to_string(i % 10) + "/RIVO_L" + std::to_string(i) + ".md"; };
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < kFiles; ++i) root.write(rel(i), "# Scroll\nround " + std::to_string(round));
    for (int i = round % 2; i < kFiles; i += 2) fs::remove(fs::path(root.scrolls()) / rel(i));
  }
  std::set<std::string> want;
  for (const auto& e : fs::recursive_directory_iterator(root.scrolls()))
    if (e.is_regular_file()) want.insert(fs::weakly_canonical(e.path()).string());
  ASSERT_EQ(want.size(), static_cast<size_t>(kFiles / 2));
  const auto ids = [&] {
    std::set<std::string> out;
    sql::Db con(root.db());
    auto st = con.prepare("SELECT id FROM docs");
    while (st.step()) out.insert(st.text(0));
    return out;
  };
  EXPECT_TRUE(eventually([&] { return ids() == want; }));
  EXPECT_TRUE(eventually([] {
    auto s = scroll_watch_state();
    return s && !s->waiting && !s->due && !s->running;
  }));
  EXPECT_EQ(ids(), want);
  EXPECT_TRUE(scroll_watch_active());
  stop_scroll_watch();
  ::testing::internal::GetCapturedStdout();
}

TEST(ScrollWatchService, AWatchThatCannotStartIsLoggedAndTheServiceGoesOn) {
  TempRoot root;
  ScrollIndex idx(root.db());
  IndexControl ctl(idx, root.scrolls() + "/nowhere");
  ::testing::internal::CaptureStdout();
  start_scroll_watch(ctl, kQuickWatch);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(scroll_watch_active());
  EXPECT_NE(out.find(R"({"evt": "watch.err", "error": "cannot watch )"), std::string::npos) << out;
  stop_scroll_watch();
}

}  // namespace
}  // namespace sg::index
