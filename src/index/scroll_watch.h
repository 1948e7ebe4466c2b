// The scroll folder watch. FolderWatch watches a folder and every real folder below it (new
// ones included, symbolic links never followed) with inotify, waits until scroll changes have
// been quiet for a while, then runs a pass on a thread of its own. Changes that arrive while a
// pass runs lead to exactly one more pass after it; a lost event queue (overflow) counts as a
// change. Only scroll files (has_scroll_suffix) and folders count, so a database or journal
// written inside the folder cannot start passes on its own.
// The folder itself may go away (removed, moved, or the path swapped for a link to another
// folder): the watch then stops passes, looks once a second for the path to name a folder
// again, re-attaches to whatever it names, and runs one pass once changes are quiet. A pass can
// ask whether the watch is still attached to the folder it began with, so a pass overtaken by
// a loss removes nothing.
// Threads: a reader thread (inotify) and a pass thread, both started by start() and ended by
// stop(); passes never overlap. Every public method may be called from any thread; stop() and
// the destructor wait for a running pass, so make the pass end first (stop the index).
//
// The service's watch (start_scroll_watch) runs its passes under index_lock, waiting while a
// /reindex or the start-up load holds it; each pass is the index's follow_folder over the
// whole folder, so the index follows the folder: new and changed scrolls are loaded, scrolls
// whose files are gone are removed. Events: watch.start {dir} (also after a re-attach),
// watch.load {updated, removed, ms}, watch.err {error}; metric sgl_watch_loads_total.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "index/reindex_routes.h"

namespace sg::index {

// The file pattern of the watch's loads: every scroll file at any depth, as /reindex by default.
constexpr const char* kWatchPattern = "**/*";

struct WatchTiming {
  std::chrono::milliseconds quiet{500};     // a pass starts once changes were quiet this long,
  std::chrono::milliseconds longest{5000};  // or this long after the first change at the latest
  std::chrono::milliseconds root_check{1000};  // how often the path is checked for its folder
};

class FolderWatch {
 public:
  // Runs on the pass thread; `stop` turns true when the watch is stopping; `same_folder` answers
  // whether the watch is still attached to the folder it was attached to when the pass began.
  using Pass = std::function<void(const std::atomic<bool>& stop,
                                  const std::function<bool()>& same_folder)>;
  // A problem after start (a new folder that cannot be watched, the folder itself gone); the
  // watch goes on with what it has.
  using Problem = std::function<void(const std::string& what)>;
  // The watch attached again to a folder at its path, after losing the one it had.
  using Attached = std::function<void()>;

  FolderWatch(std::string dir, Pass pass, Problem problem, WatchTiming timing = {},
              Attached attached = {});
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Creates the inotify instance and the watches, then the threads. On failure (no inotify,
  // too many watches, no such folder) throws std::runtime_error saying why and starts nothing.
  void start();
  // Ends the threads (waits for a running pass); later calls do nothing.
  void stop();

  // True while the folder at the path is watched (false from its loss to the re-attach).
  bool watching() const { return watching_.load(); }

  struct State {
    bool waiting = false;  // changes wait for their quiet period
    bool due = false;      // a pass is due (after the running one, if any)
    bool running = false;  // a pass runs
    long long passes = 0;  // passes ended so far
    size_t folders = 0;    // folders watched
    long long attaches = 0;  // re-attaches after a loss
  };
  State state() const;

 private:
  void read_loop();
  void pass_loop();
  // Watches `path` and every real folder below it; false (after reporting) on failure.
  bool add_tree(const std::string& path, bool root, std::string* error);
  void forget_tree(const std::string& path);
  // Reads the queued events; true when any of them counts as a change.
  bool read_events();
  // The folder is gone from its path: drops every watch and stops passes until re-attached.
  void lose_root(const std::string& why);
  // Compares what the path names with the attached folder; loses it when they differ and
  // re-attaches when the path names a folder. True after a re-attach.
  bool check_root();

  const std::string dir_;
  const Pass pass_;
  const Problem problem_;
  const WatchTiming timing_;
  const Attached attached_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  int root_wd_ = -1;
  std::unordered_map<int, std::string> folders_;  // watch descriptor -> folder; reader thread
  std::string attach_error_;  // the last failed re-attach, reported once; reader thread
  std::thread reader_;
  std::thread runner_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> watching_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool due_ = false;
  bool running_ = false;
  long long passes_ = 0;
  size_t folder_count_ = 0;
  long long attaches_ = 0;
  FolderId root_id_;  // the folder attached to
};

// The service's watch over ctl.scrolls_dir (at most one per process; later calls do nothing).
// Logs watch.start, or watch.err when it cannot start, in which case the service runs on
// without it. `ctl` must outlive stop_scroll_watch().
void start_scroll_watch(IndexControl& ctl, WatchTiming timing = {});
// Stops the service's watch; call after the index was shut down, so a running pass ends at
// its next file.
void stop_scroll_watch();
// True while the service's watch runs and its folder is still watched (GET /status).
bool scroll_watch_active();
// The state of the service's watch; nullopt when it does not run.
std::optional<FolderWatch::State> scroll_watch_state();

}  // namespace sg::index
