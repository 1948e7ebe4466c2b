/*
 * Watches the scroll folder tree with inotify and runs an index pass once changes settle. start
 * opens an inotify descriptor and an eventfd, watches every folder, and starts two threads.
 * read_loop polls both descriptors; it turns folder events and scroll-file events into a burst,
 * checks the root's identity every root_check, and sets due_ once the burst has been quiet for
 * `quiet` or has lasted `longest`. pass_loop waits on cv_ for due_ and runs the pass without
 * holding mu_. After start, only the reader thread touches folders_, root_wd_ and the watches; mu_
 * guards the counters that both threads and state() read. The service keeps one watch, whose pass
 * runs under index_lock.
 */
#include "index/scroll_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/event_log.h"
#include "observe/metrics.h"

namespace sg::index {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Content, attribute and name changes, plus removal or move of the watched folder itself.
constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                             IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// Folders below the root are watched as themselves, never through a link, as the loader walks.
constexpr uint32_t kBelowRoot = IN_ONLYDIR | IN_DONT_FOLLOW;
// Only these events on a subfolder change which folders exist; other folder events are skipped.
constexpr uint32_t kFolderChange = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr size_t kEventBuffer = 64 * 1024;
constexpr auto kLockPoll = std::chrono::milliseconds(50);
constexpr const char* kWaitingForFolder = "waiting for it to come back";

std::string errno_text(const char* what, int err) {
  std::string out = what;
  out += ": ";
  out += std::strerror(err);
  if (err == ENOSPC) out += " (too many watches: raise fs.inotify.max_user_watches)";
  if (err == EMFILE) out += " (too many inotify instances: raise fs.inotify.max_user_instances)";
  return out;
}

// Closes a descriptor at scope end unless released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

// ---- FolderWatch -----------------------------------------------------------------------

FolderWatch::FolderWatch(std::string dir, Pass pass, Problem problem, WatchTiming timing,
                         Attached attached)
    : dir_(std::move(dir)),
      pass_(std::move(pass)),
      problem_(std::move(problem)),
      timing_(timing),
      attached_(std::move(attached)) {}

// stop joins both threads before the descriptors they use are closed.
FolderWatch::~FolderWatch() {
  stop();
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void FolderWatch::start() {
  // Non-blocking, so read_events can drain until read fails with EAGAIN.
  Fd in{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
  if (in.fd < 0) throw std::runtime_error(errno_text("inotify", errno));
  Fd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  if (wake.fd < 0) throw std::runtime_error(errno_text("eventfd", errno));
  // add_tree needs the descriptor, but `in` keeps owning it, so a throw below still closes it.
  inotify_fd_ = in.fd;
  std::string error;
  const bool added = add_tree(dir_, true, &error);
  const auto id = folder_id(dir_);
  if (!added || !id) {
    inotify_fd_ = -1;
    folders_.clear();
    // add_tree worked but the identity could not be read, so the folder vanished in between.
    if (added) error = errno_text(("cannot watch " + dir_).c_str(), ENOENT);  // gone since
    throw std::runtime_error(error);
  }
  root_id_ = *id;
  // Ownership passes to the members only once everything has succeeded.
  inotify_fd_ = in.release();
  wake_fd_ = wake.release();
  watching_.store(true);
  runner_ = std::thread([this] { pass_loop(); });
  reader_ = std::thread([this] { read_loop(); });
}

void FolderWatch::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Taking mu_ means pass_loop is either waiting or outside its predicate check, so the notify
    // is not lost; a second stop returns at once.
    if (stop_.exchange(true)) return;
  }
  cv_.notify_all();
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
  if (runner_.joinable()) runner_.join();
  watching_.store(false);
}

FolderWatch::State FolderWatch::state() const {
  std::lock_guard<std::mutex> g(mu_);
  return State{waiting_, due_, running_, passes_, folder_count_, attaches_};
}

void FolderWatch::lose_root(const std::string& why) {
  // The IN_IGNORED events these removals cause find root_wd_ at -1 and an empty map, so they do
  // nothing.
  for (const auto& [wd, folder] : folders_) ::inotify_rm_watch(inotify_fd_, wd);
  folders_.clear();
  root_wd_ = -1;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The pass that runs next is the one after the re-attach, over the whole new folder.
    waiting_ = false;
    due_ = false;
    folder_count_ = 0;
  }
  // The problem is reported only when the watch goes from watching to lost; a call with "" while
  // already lost stays silent.
  if (watching_.exchange(false)) problem_(why);
}

// Returns true only on a fresh attach. A root that is still the same is left alone; a replaced one
// is dropped and, if the path exists again, re-attached in the same call.
bool FolderWatch::check_root() {
  const auto id = folder_id(dir_);
  FolderId attached;
  {
    std::lock_guard<std::mutex> g(mu_);
    attached = root_id_;
  }
  if (watching_.load()) {
    if (id && *id == attached) return false;
    lose_root("the scroll folder " + dir_ + " was replaced or removed; " + kWaitingForFolder);
  }
  if (!id) return false;
  std::string error;
  // A failed add_tree may have left some watches behind.
  if (!add_tree(dir_, true, &error)) {
    lose_root("");  // drops what add_tree watched; already reported as lost
    // Tried again each second; said once.
    if (error != attach_error_) problem_(error);
    attach_error_ = error;
    return false;
  }
  attach_error_.clear();
  {
    std::lock_guard<std::mutex> g(mu_);
    root_id_ = *id;
    ++attaches_;
  }
  watching_.store(true);
  if (attached_) attached_();
  return true;
}

// The root may be reached through a link; folders below it are watched with IN_DONT_FOLLOW. The
// first failure returns false and leaves earlier watches in folders_.
bool FolderWatch::add_tree(const std::string& path, bool root, std::string* error) {
  const auto add = [&](const std::string& folder, uint32_t extra) {
    const int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), kEvents | extra);
    if (wd < 0) {
      // A folder gone again before it could be watched is no problem: its removal is a change.
      if (errno == ENOENT && !root) return true;
      if (error) *error = errno_text(("cannot watch " + folder).c_str(), errno);
      return false;
    }
    // inotify returns the same descriptor for the same folder, so a re-walk after an overflow
    // overwrites entries instead of duplicating them.
    folders_[wd] = folder;  // the same folder seen again keeps its descriptor
    if (root && folder == path) root_wd_ = wd;
    return true;
  };
  if (!add(path, root ? IN_ONLYDIR : kBelowRoot)) return false;
  std::error_code ec;
  // An iterator error ends the walk quietly; folders that cannot be read are skipped.
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code fec;
    if (it->is_symlink(fec) || !it->is_directory(fec)) continue;
    if (!add(it->path().string(), kBelowRoot)) return false;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    folder_count_ = folders_.size();
  }
  return true;
}

void FolderWatch::forget_tree(const std::string& path) {
  // The trailing "/" means forgetting "a/b" keeps "a/bc".
  const std::string below = path + "/";
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (it->second == path || it->second.compare(0, below.size(), below) == 0) {
      ::inotify_rm_watch(inotify_fd_, it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  folder_count_ = folders_.size();
}

// Returns true when any event may change what a pass reads.
bool FolderWatch::read_events() {
  alignas(struct inotify_event) char buf[kEventBuffer];
  bool changed = false;
  for (;;) {
    const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n <= 0) break;  // EAGAIN: the queue is empty
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      // The cursor moves past the name before the record is handled, so each continue goes to the
      // next record.
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        // Events were lost: every folder is watched again (new ones included) and the next
        // pass reads the whole folder anyway.
        if (!watching_.load()) continue;
        changed = true;
        std::string error;
        if (!add_tree(dir_, true, &error)) problem_(error);
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        // The kernel dropped this watch: its folder went away, or the watch was removed.
        if (ev->wd == root_wd_)
          lose_root("the scroll folder " + dir_ + " is no longer watched; " + kWaitingForFolder);
        folders_.erase(ev->wd);
        continue;
      }
      auto found = folders_.find(ev->wd);
      if (found == folders_.end()) continue;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        if (ev->wd == root_wd_)
          lose_root("the scroll folder " + dir_ + " was removed or moved; " + kWaitingForFolder);
        changed = true;
        continue;
      }
      // The name is empty for an event on the watched folder itself.
      const std::string name = ev->len ? std::string(ev->name) : std::string();
      if (ev->mask & IN_ISDIR) {
        if (!(ev->mask & kFolderChange)) continue;
        changed = true;
        const std::string path = found->second + "/" + name;
        // A rename arrives as MOVED_FROM and then MOVED_TO, so the subtree is dropped under its
        // old path and walked again under its new one.
        if (ev->mask & IN_MOVED_FROM) forget_tree(path);
        if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
          std::string error;
          if (!add_tree(path, false, &error)) problem_(error);
        }
      } else if (has_scroll_suffix(name)) {
        changed = true;
      }
    }
  }
  return changed;
}

void FolderWatch::read_loop() {
  bool burst = false;
  Clock::time_point first{}, last{};
  auto next_check = Clock::now() + timing_.root_check;
  const auto change = [&] {
    const auto now = Clock::now();
    if (!burst) first = now;
    last = now;
    burst = true;
    std::lock_guard<std::mutex> g(mu_);
    waiting_ = true;
  };
  while (!stop_.load()) {
    auto deadline = next_check;
    // With a quiet of 2 s and a longest of 30 s, changes every second keep pushing last + quiet
    // back, and first + longest forces a pass at 30 s.
    if (burst) deadline = std::min({deadline, last + timing_.quiet, first + timing_.longest});
    // Rounding up keeps poll from waking just before the deadline and spinning; a past deadline
    // becomes 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int timeout = static_cast<int>(std::max<long long>(0, left.count()));
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) {
      problem_(errno_text("inotify poll", errno));
      break;
    }
    if (stop_.load()) break;
    // Changes seen while the folder is lost start no burst.
    if (ready > 0 && (fds[0].revents & POLLIN) && read_events() && watching_.load()) change();
    if (Clock::now() >= next_check) {
      next_check = Clock::now() + timing_.root_check;
      if (check_root()) change();  // one pass over the new folder once it is quiet
    }
    if (!watching_.load()) burst = false;  // lose_root cleared the waiting state
    if (burst && Clock::now() >= std::min(last + timing_.quiet, first + timing_.longest)) {
      burst = false;
      {
        std::lock_guard<std::mutex> g(mu_);
        waiting_ = false;
        due_ = true;  // several bursts during one pass still make one pass after it
      }
      cv_.notify_all();
    }
  }
}

void FolderWatch::pass_loop() {
  // The lock is held except while a pass runs.
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return due_ || stop_.load(); });
    if (stop_.load()) return;
    due_ = false;
    running_ = true;
    // Snapshots taken so same_folder can tell whether the root was replaced or re-attached during
    // the pass.
    const FolderId root = root_id_;
    const long long attach = attaches_;
    lk.unlock();
    // A loss shows at once in `watching_` (the events) or, for a swap the events miss, in
    // what the path names.
    const std::function<bool()> same_folder = [this, root, attach] {
      {
        std::lock_guard<std::mutex> g(mu_);
        if (attaches_ != attach) return false;
      }
      return watching_.load() && folder_id(dir_) == root;
    };
    // A throwing pass is reported and the loop goes on to wait for the next one.
    try {
      pass_(stop_, same_folder);
    } catch (const std::exception& e) {
      problem_(e.what());
    } catch (...) {
      problem_("unknown error");
    }
    lk.lock();
    running_ = false;
    ++passes_;
  }
}

// ---- the service's watch -----------------------------------------------------------------

namespace {

// g_watch is only read or replaced under g_watch_mu.
std::mutex g_watch_mu;
std::unique_ptr<FolderWatch> g_watch;

// One pass: waits for index_lock (a /reindex or the start-up load ends first), then follows
// the folder under it and publishes the statistics as a re-index does.
void watch_pass(IndexControl& ctl, const std::atomic<bool>& stop,
                const std::function<bool()>& same_folder) {
  const auto gone = [&] { return stop.load() || ctl.index.stopping(); };
  for (;;) {
    // try_lock with polling lets a stop end the wait; a blocking lock could not.
    while (!ctl.index_lock.try_lock()) {
      if (gone()) return;
      std::this_thread::sleep_for(kLockPoll);
    }
    // Declared inside the loop, so a continue also unlocks before the next try.
    struct Release {
      IndexLock& l;
      ~Release() { l.unlock(); }
    } release{ctl.index_lock};
    const auto started = Clock::now();
    // nullopt: a load outside index_lock (a direct caller of the index) runs; try again after.
    std::optional<FollowStats> f = ctl.index.follow_folder(ctl.scrolls_dir, kWatchPattern, same_folder);
    if (!f) {
      if (gone()) return;
      std::this_thread::sleep_for(kLockPoll);
      continue;
    }
    if (gone()) return;
    Json stats = ctl.index.index_stats();
    // A missing or non-integer count is stored as 0.
    const long long docs =
        stats.contains("docs") && stats["docs"].is_number_integer() ? stats["docs"].get<long long>() : 0;
    ctl.store(stats["last"], docs);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    metrics::watch_loads_total().plain().inc();
    jlog("watch.load", Json{{"updated", f->updated}, {"removed", f->removed}, {"ms", ms.count()}});
    if (!f->complete)
      jlog("watch.err", Json{{"error", "the scroll folder could not be read whole; nothing was removed"}});
    return;
  }
}

}  // namespace

void start_scroll_watch(IndexControl& ctl, WatchTiming timing) {
  std::lock_guard<std::mutex> g(g_watch_mu);
  // A second start while a watch exists does nothing.
  if (g_watch) return;
  auto watch = std::make_unique<FolderWatch>(
      ctl.scrolls_dir,
      [&ctl](const std::atomic<bool>& stop, const std::function<bool()>& same_folder) {
        watch_pass(ctl, stop, same_folder);
      },
      [](const std::string& what) { jlog("watch.err", Json{{"error", what}}); }, timing,
      [&ctl] { jlog("watch.start", Json{{"dir", ctl.scrolls_dir}}); });
  try {
    // On failure the watch is discarded, so a later call can try again.
    watch->start();
  } catch (const std::exception& e) {
    jlog("watch.err", Json{{"error", e.what()}});
    return;
  }
  g_watch = std::move(watch);
  jlog("watch.start", Json{{"dir", ctl.scrolls_dir}});
}

void stop_scroll_watch() {
  // The watch is moved out under the lock but stopped outside it, so the joins never hold
  // g_watch_mu; it is destroyed at scope end.
  std::unique_ptr<FolderWatch> ending;
  {
    std::lock_guard<std::mutex> g(g_watch_mu);
    ending = std::move(g_watch);
  }
  if (ending) ending->stop();
}

bool scroll_watch_active() {
  std::lock_guard<std::mutex> g(g_watch_mu);
  return g_watch && g_watch->watching();
}

std::optional<FolderWatch::State> scroll_watch_state() {
  std::lock_guard<std::mutex> g(g_watch_mu);
  if (!g_watch) return std::nullopt;
  return g_watch->state();
}

}  // namespace sg::index
