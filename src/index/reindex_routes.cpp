/*
 * Routes for loading the scroll folder into the index and for reporting on it. IndexControl
 * carries the index, the scrolls folder, a lock that only one load may hold, and the last stats
 * and document count, kept under its own mutex. reindex checks the operator, validates the pattern
 * and takes the lock with try_lock. A second load therefore answers busy instead of waiting. The
 * load runs in the request or on a detached thread, and whichever runs it releases the lock.
 * start_startup_index takes the same lock before requests are served; if the lock is held, its
 * thread polls until the lock is free.
 */
#include "index/reindex_routes.h"

#include <chrono>
#include <thread>

#include "core/event_log.h"
#include "observe/metrics.h"
#include "security/operator_guard.h"
#include "util/text.h"

namespace sg::index {

namespace {

constexpr const char* kDefaultPattern = "**/*";
// Every file of a load is matched against the pattern: a cap keeps one request from making
// a load arbitrarily slow.
constexpr size_t kMaxPatternChars = 1024;

// Loads the folder, then reads the statistics twice (for `last`, then for `docs`) and stores
// both in the application state. Returns {added, last, docs}.
struct RunResult {
  long long added;
  Json last;
  long long docs;
};

// Reads `last`, then reads the stats again for `docs`, and stores both together.
RunResult run_load(IndexControl& ctl, const std::string& pattern) {
  RunResult r;
  r.added = ctl.index.load_index_from_folder(ctl.scrolls_dir, pattern);
  r.last = ctl.index.index_stats()["last"];
  Json again = ctl.index.index_stats();
  // A missing or non-integer "docs" counts as 0.
  r.docs = again.contains("docs") && again["docs"].is_number_integer() ? again["docs"].get<long long>() : 0;
  ctl.store(r.last, r.docs);
  return r;
}

Json head(bool ok) {
  Json j = Json::object();
  j["ok"] = ok;
  return j;
}

web::Response reindex(IndexControl& ctl, const web::Request& req) {
  // The operator check comes before the query is read, so a refused caller gets no validation
  // detail.
  if (auto refused = security::require_operator(req, "/reindex")) return std::move(*refused);
  web::QueryReader q(req);
  const std::string pattern = q.str("pattern").value_or(kDefaultPattern);
  const bool background = q.boolean("background", false);
  q.finish();
  // An over-long pattern answers 422 in the validation-error shape, before the lock is touched.
  if (text::length(pattern) > kMaxPatternChars) {
    throw web::HttpError(
        422, Json::array({web::validation_entry(
                 Json::array({"query", "pattern"}),
                 "String should have at most " + std::to_string(kMaxPatternChars) + " characters",
                 "string_too_long")}));
  }

  metrics::TrackRequest track("reindex");
  // A collision is counted and answered with ok true and busy, not as an error.
  if (!ctl.index_lock.try_lock()) {
    metrics::reindex_lock_collisions().plain().inc();
    Json j = head(true);
    j["busy"] = true;
    j["dir"] = ctl.scrolls_dir;
    j["pattern"] = pattern;
    return web::json_response(j);
  }

  if (background) {
    try {
      // The pattern is copied because the request ends before the thread does; `ctl` is captured
      // by reference and must outlive the load.
      std::thread([&ctl, pattern] {
        try {
          jlog("reindex.start.bg", Json{{"dir", ctl.scrolls_dir}, {"pattern", pattern}});
          RunResult r = run_load(ctl, pattern);
          jlog("reindex.done.bg", Json{{"added", r.added}, {"total", r.docs}});
        } catch (const std::exception& e) {
          jlog("reindex.err.bg", Json{{"error", e.what()}});
        } catch (...) {
          jlog("reindex.err.bg", Json{{"error", "unknown error"}});
        }
        // Reached after either catch block, so the lock is released whether the load succeeded or
        // threw.
        ctl.index_lock.unlock();
      }).detach();
    } catch (...) {
      ctl.index_lock.unlock();  // the thread never started: nobody else would release it
      throw;
    }
    Json j = head(true);
    j["kicked_off"] = true;
    j["dir"] = ctl.scrolls_dir;
    j["pattern"] = pattern;
    return web::json_response(j);
  }

  // Unlocks on every exit, including when run_load throws and the error propagates to the router.
  struct Release {
    IndexLock& l;
    ~Release() { l.unlock(); }
  } release{ctl.index_lock};
  jlog("reindex.start", Json{{"dir", ctl.scrolls_dir}, {"pattern", pattern}});
  RunResult r = run_load(ctl, pattern);
  jlog("reindex.done", Json{{"added", r.added}, {"total", r.docs}});
  Json j = head(true);
  j["dir"] = ctl.scrolls_dir;
  j["pattern"] = pattern;
  j["added_this_run"] = r.added;
  j["docs_total"] = r.docs;
  j["stats"] = r.last;
  return web::json_response(j);
}

web::Response reindex_status(IndexControl& ctl) {
  metrics::TrackRequest track("reindex_status");
  Json j;
  try {
    const bool held = ctl.index_lock.locked();
    j = head(true);
    j["indexing"] = held;
  } catch (const std::exception& e) {
    j = head(false);
    j["error"] = e.what();
  }
  return web::json_response(j);
}

web::Response index_stats(IndexControl& ctl) {
  metrics::TrackRequest track("index_stats");
  Json j;
  try {
    Json stats = ctl.index.index_stats();
    j = head(true);
    // Stats keys are copied over the head, so a stats key named "ok" would replace it.
    for (auto& [k, v] : stats.items()) j[k] = v;
  } catch (const std::exception& e) {
    j = head(false);
    j["error"] = e.what();
  }
  return web::json_response(j);
}

}  // namespace

// Returns a copy under the mutex, so the caller never sees a half-stored update.
Json IndexControl::index_stats() const {
  std::lock_guard<std::mutex> g(mu_);
  return index_stats_;
}

long long IndexControl::scrolls_loaded() const {
  std::lock_guard<std::mutex> g(mu_);
  return scrolls_loaded_;
}

void IndexControl::store(Json stats, long long docs) {
  std::lock_guard<std::mutex> g(mu_);
  index_stats_ = std::move(stats);
  scrolls_loaded_ = docs;
}

void add_reindex_routes(web::Routes& routes, IndexControl& ctl) {
  // Each route captures `ctl` by reference; it must outlive the routes.
  routes.add({"POST"}, "/reindex", [&ctl](const web::Request& req) { return reindex(ctl, req); });
  routes.add({"GET"}, "/reindex/status",
             [&ctl](const web::Request&) { return reindex_status(ctl); });
  routes.add({"GET"}, "/index/stats", [&ctl](const web::Request&) { return index_stats(ctl); });
}

void start_startup_index(IndexControl& ctl, bool disabled) {
  if (disabled) {
    jlog("index.startup.skipped");
    return;
  }
  // Taken here, before any request can be served, so the start-up load owns the lock from
  // start-up until it ends; the thread releases it.
  const bool taken = ctl.index_lock.try_lock();
  // Set before the thread starts, so a status read right after start-up already sees running.
  ctl.startup_load = StartupLoad::running;
  std::thread([&ctl, taken] {
    using namespace std::chrono_literals;
    if (!taken) {
      while (!ctl.index_lock.try_lock()) std::this_thread::sleep_for(50ms);
    }
    try {
      long long added = ctl.index.load_index_from_folder(ctl.scrolls_dir);
      jlog("index.startup.ok", Json{{"updated", added}, {"dir", ctl.scrolls_dir}});
      ctl.startup_load = StartupLoad::done;
    } catch (const std::exception& e) {
      jlog("index.startup.err", Json{{"error", e.what()}});
      ctl.startup_load = StartupLoad::failed;
    } catch (...) {
      jlog("index.startup.err", Json{{"error", "unknown error"}});
      ctl.startup_load = StartupLoad::failed;
    }
    // Released after success and after failure alike; the startup_load state records which one
    // happened.
    ctl.index_lock.unlock();
  }).detach();
}

}  // namespace sg::index
