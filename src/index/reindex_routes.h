// Re-index control: the routes POST /reindex, GET /reindex/status and GET /index/stats, and the
// start-up load thread. Loads started through the service are serialised by `index_lock`, which
// is only ever taken without waiting.
#pragma once
#include <atomic>
#include <mutex>
#include <string>

#include "core/web.h"
#include "index/scroll_index.h"
#include "util/json.h"

namespace sg::index {

// A plain (not re-entrant) lock that any thread may release: a background job releases the
// lock its request took.
class IndexLock {
 public:
  bool try_lock() { return !held_.exchange(true); }
  void unlock() { held_.store(false); }
  bool locked() const { return held_.load(); }

 private:
  std::atomic<bool> held_{false};
};

// Where the start-up load is: not asked for, running, ended, or ended with an error.
enum class StartupLoad { skipped, running, done, failed };

// The application state this module reads and writes. Lives as long as the process (a
// background job may still use it after its request ended).
struct IndexControl {
  IndexControl(ScrollIndex& idx, std::string dir) : index(idx), scrolls_dir(std::move(dir)) {}

  ScrollIndex& index;
  const std::string scrolls_dir;   // SCROLLS_DIR as configured
  IndexLock index_lock;
  std::atomic<StartupLoad> startup_load{StartupLoad::skipped};

  // Written after each re-index.
  Json index_stats() const;        // the last-load statistics map; null before any re-index
  long long scrolls_loaded() const;
  void store(Json stats, long long docs);

 private:
  mutable std::mutex mu_;
  Json index_stats_;
  long long scrolls_loaded_ = 0;
};

// Registers, in this order, POST /reindex (which needs the operator token when one is set),
// GET /reindex/status and GET /index/stats.
void add_reindex_routes(web::Routes& routes, IndexControl& ctl);

// Start-up step: unless `disabled`, takes index_lock and loads the scroll folder (default
// pattern) on a detached thread that releases it at the end; logs index.startup.ok/.err.
// With `disabled`, logs index.startup.skipped. Returns at once.
void start_startup_index(IndexControl& ctl, bool disabled);

}  // namespace sg::index
