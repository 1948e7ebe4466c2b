/*
 * Backs the /ready route: probes that a SQLite file or a folder is usable, and a Readiness object
 * that runs named checks on its own worker thread and caches the result for max_age. answer
 * delivers a fresh cached result at once; otherwise the callback queues, the worker runs every
 * check once and hands that one result to all queued callbacks. A required check that fails or
 * throws makes the answer 503.
 */
#include "ops/readiness.h"

#include <dirent.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <filesystem>

#include "observe/metrics.h"

namespace sg::ops {

namespace {

namespace fs = std::filesystem;

constexpr const char* kMemoryPath = ":memory:";

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

// Closes the probe's connection on every path.
struct ProbeDb {
  sqlite3* db = nullptr;
  ProbeDb() = default;
  // sqlite3_close_v2 accepts a null handle, and a failed open may still leave a handle that needs
  // closing.
  ~ProbeDb() { sqlite3_close_v2(db); }
  ProbeDb(const ProbeDb&) = delete;
  ProbeDb& operator=(const ProbeDb&) = delete;
};

std::string sqlite_error(sqlite3* db, int rc) {
  // A failed open may leave no handle, so the message falls back to the text of the return code.
  return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}

}  // namespace

std::optional<std::string> folder_problem(const std::string& file_path, std::string_view setting) {
  if (file_path.empty() || file_path == kMemoryPath) return std::nullopt;
  fs::path dir = fs::path(file_path).parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  // The error_code form keeps status from throwing; a failed status reads as not existing.
  const auto st = fs::status(dir, ec);
  const std::string where = std::string(setting) + ": folder " + in_quotes(dir.string());
  if (!fs::exists(st)) return where + " does not exist";
  if (!fs::is_directory(st)) return where + " is not a folder";
  // SQLite writes its journal files beside the database, so the folder itself must be writable.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return where + " is not writable";
  return std::nullopt;
}

std::optional<std::string> readable_folder_problem(const std::string& dir, std::string_view setting) {
  const std::string where = std::string(setting) + " " + in_quotes(dir);
  std::error_code ec;
  const auto st = fs::status(dir, ec);
  if (!fs::exists(st)) return where + " does not exist";
  if (!fs::is_directory(st)) return where + " is not a folder";
  DIR* d = ::opendir(dir.c_str());
  // opendir proves the folder can be listed, which the status checks cannot; errno from the failed
  // call gives the reason.
  if (!d) return where + " cannot be read: " + std::generic_category().message(errno);
  ::closedir(d);
  return std::nullopt;
}

WriteProbe probe_sqlite_write(const std::string& path, std::string_view setting, int busy_ms) {
  WriteProbe p;
  if (path.empty() || path == kMemoryPath) return p;
  if (auto problem = folder_problem(path, setting)) {
    p.ok = false;
    p.reason = *problem;
    return p;
  }
  std::error_code ec;
  if (!fs::exists(path, ec)) return p;  // created by its store on first write
  ProbeDb c;
  // No CREATE: the probe must not leave a file behind that the store did not make.
  int rc = sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(c.db, busy_ms);
    // BEGIN IMMEDIATE takes the write lock without writing; success proves the file writable, and
    // ROLLBACK releases it unchanged.
    rc = sqlite3_exec(c.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) {
    sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
    return p;
  }
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    p.busy = true;  // another writer holds the file: it is writable, just not this instant
    return p;
  }
  p.ok = false;
  p.reason = std::string(setting) + ": " + in_quotes(path) + " cannot be written: " + sqlite_error(c.db, rc);
  return p;
}

Json check_entry(bool ok, std::string_view reason) {
  Json e = Json::object();
  e["ok"] = ok;
  if (!ok) e["reason"] = std::string(reason);
  return e;
}

Readiness::Readiness(std::vector<Check> checks, std::chrono::milliseconds max_age)
    : checks_(std::move(checks)), max_age_(max_age), worker_([this] { refresh_loop(); }) {}

Readiness::~Readiness() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void Readiness::answer(Done done) {
  std::shared_ptr<const Answer> fresh;
  {
    std::lock_guard lk(mu_);
    // A cached answer younger than max_age is reused; otherwise the callback joins the queue.
    if (last_ && std::chrono::steady_clock::now() - last_at_ < max_age_) {
      fresh = last_;
    } else {
      waiting_.push_back(std::move(done));
      // Only the first waiter notifies; the wait predicate rechecks waiting_, so one queued while
      // checks run is picked up on the next loop.
      if (waiting_.size() == 1) cv_.notify_one();
      return;
    }
  }
  done(std::move(fresh));
}

std::shared_ptr<const Readiness::Answer> Readiness::answer_now() {
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<const Answer> out;
  answer([&](std::shared_ptr<const Answer> a) {
    std::lock_guard lk(m);
    out = std::move(a);
    cv.notify_one();
  });
  std::unique_lock lk(m);
  // Blocks until the callback fires, at once from the cache or after the worker's next run; out is
  // set under m before the notify, so the wait cannot miss it.
  cv.wait(lk, [&] { return out != nullptr; });
  return out;
}

void Readiness::refresh_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    // Checks run unlocked so answer can keep serving the cache and queuing callbacks meanwhile.
    lk.unlock();
    auto fresh = run_checks();
    lk.lock();
    last_ = fresh;
    last_at_ = std::chrono::steady_clock::now();
    std::vector<Done> done;
    // The swap takes every waiter queued so far, including those that arrived during this run, and
    // all get this result.
    done.swap(waiting_);
    lk.unlock();
    for (auto& d : done) d(fresh);
    lk.lock();
  }
}

std::shared_ptr<const Readiness::Answer> Readiness::run_checks() const {
  bool ready = true;
  Json entries = Json::object();
  for (const Check& c : checks_) {
    Json entry;
    try {
      entry = c.run();
    } catch (const std::exception& e) {
      // A check that throws becomes a failed entry with the exception text as its reason.
      entry = check_entry(false, e.what());
    }
    // An entry without an ok field counts as not ok; only required checks can make the service
    // unready.
    if (c.required && !entry.value("ok", false)) ready = false;
    entries[c.name] = std::move(entry);
  }
  Json body = Json::object();
  body["ready"] = ready;
  body["checks"] = std::move(entries);
  auto a = std::make_shared<Answer>();
  a->status = ready ? 200 : 503;
  a->body = json::dump_compact(body);
  return a;
}

void add_ready_route(web::Routes& routes, std::shared_ptr<Readiness> readiness) {
  routes.add_async({"GET", "HEAD"}, "/ready", [readiness](const web::Request&, web::Respond respond) {
    // Shared into the callback, the tracker lives until the answer is sent, even when that comes
    // later from the worker thread.
    auto track = std::make_shared<metrics::TrackRequest>("ready");
    readiness->answer([respond = std::move(respond), track](std::shared_ptr<const Readiness::Answer> a) {
      web::Response r;
      r.status = a->status;
      r.body = a->body;
      r.headers.emplace_back("Cache-Control", "no-store");
      respond(std::move(r));
    });
  });
}

}  // namespace sg::ops
