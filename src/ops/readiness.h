// Readiness: whether this process can answer asks now (records writable, index open, scrolls
// readable), as opposed to liveness (/health: the process answers). Each check gives one entry
// {"ok", "reason" when not ok, then its own fields}; `ready` is the conjunction of the required
// checks, and advisory ones (the model, the start-up load) are reported without counting.
// Results are kept for at most `max_age`, so a balancer probing often costs one refresh a
// second; a refresh runs on the component's own thread and is shared by every caller waiting
// for it, so the probes (file locks, a database round trip) never hold a request thread.
// Threads: answer() and answer_now() may be called from any thread.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/web.h"
#include "util/json.h"

namespace sg::ops {

// What a problem with a file's folder is, or nullopt when the folder exists and can be
// written. `setting` names the key the path came from, for the message.
std::optional<std::string> folder_problem(const std::string& file_path, std::string_view setting);

// What is wrong with a folder that must be read (missing, not a folder, unreadable), or nullopt.
std::optional<std::string> readable_folder_problem(const std::string& dir, std::string_view setting);

// A write probe of an SQLite file: BEGIN IMMEDIATE, then ROLLBACK, on a connection of its own
// that waits at most `busy_ms` for the file lock. A missing file is fine when its folder can be
// written (the store creates it); ":memory:" is always fine. A lock held by a writer beyond
// `busy_ms` counts as busy, which is not a failure.
struct WriteProbe {
  bool ok = true;
  bool busy = false;
  std::string reason;  // set when not ok
};
constexpr int kProbeBusyMs = 200;
WriteProbe probe_sqlite_write(const std::string& path, std::string_view setting,
                              int busy_ms = kProbeBusyMs);

// One check: its name in the answer, whether it counts for `ready`, and the function that
// makes its entry (an exception becomes {"ok": false, "reason": what()}).
struct Check {
  std::string name;
  bool required = true;
  std::function<Json()> run;
};

// An entry: {"ok": ok} and, when not ok, {"reason": reason}.
Json check_entry(bool ok, std::string_view reason = {});

class Readiness {
 public:
  struct Answer {
    int status = 200;  // 200 when ready, else 503
    std::string body;  // {"ready": bool, "checks": {name: entry, ...}} in check order
  };
  using Done = std::function<void(std::shared_ptr<const Answer>)>;
  static constexpr std::chrono::milliseconds kMaxAge{1000};

  explicit Readiness(std::vector<Check> checks, std::chrono::milliseconds max_age = kMaxAge);
  ~Readiness();  // waits for a running refresh
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Calls `done` at once (on the caller's thread) with a result younger than max_age, or
  // after the next refresh (on the refresh thread).
  void answer(Done done);
  // The same, waiting for the result.
  std::shared_ptr<const Answer> answer_now();

 private:
  void refresh_loop();
  std::shared_ptr<const Answer> run_checks() const;

  const std::vector<Check> checks_;
  const std::chrono::milliseconds max_age_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const Answer> last_;
  std::chrono::steady_clock::time_point last_at_;
  std::vector<Done> waiting_;
  bool stopping_ = false;
  std::thread worker_;
};

// Registers GET and HEAD /ready (tracked as "ready"); answered on the request loop.
void add_ready_route(web::Routes& routes, std::shared_ptr<Readiness> readiness);

}  // namespace sg::ops
